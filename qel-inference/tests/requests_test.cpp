/*
 * Pins the JSON forms of the classify, embed, transcribe and synthesize requests. Each type gets a
 * test of accepted input, a table of exact error messages and a share in the final test of written
 * text and round trips. All four read from an object or from an array in declaration order, but
 * they differ in how short that array may be, which is the easiest rule to break when a field is
 * added.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/inference/request/requests.hpp"
#include "read_cases.hpp"

namespace qel::inference {
namespace {

using testing::ErrorCase;
using testing::read;

TEST(ClassifyRequest, ReadsObjectAndFullArray) {
  // In an object the model may be left out or null, and the keys may come in another order. The
  // array form is stricter and needs all three elements, so a missing model has to be written as
  // null. Empty text and an empty label list are both accepted.
  struct Case {
    const char* json;
    ClassifyRequest want;
  } cases[] = {
      {R"({"text":"t","labels":["a","b"]})", {"t", {"a", "b"}, std::nullopt}},
      {R"({"labels":[],"model":null,"text":""})", {"", {}, std::nullopt}},
      {R"({"text":"t","labels":["x"],"model":"m"})", {"t", {"x"}, "m"}},
      {R"(["t",["a"],null])", {"t", {"a"}, std::nullopt}},
      {R"(["t",["a"],"m"])", {"t", {"a"}, "m"}},
  };
  for (const auto& c : cases) {
    auto r = read<ClassifyRequest>(c.json);
    ASSERT_TRUE(r) << c.json << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.want) << c.json;
  }
}

TEST(ClassifyRequest, ReadErrors) {
  // With both required fields missing, the error names text, the one declared first. An array of
  // two fails although the absent element is the optional model; four elements fail as too many.
  const ErrorCase cases[] = {
      {"no labels", R"({"text":"t"})", "missing field `labels`"},
      {"neither field", R"({"model":"m"})", "missing field `text`"},
      {"labels null", R"({"text":"t","labels":null})", "invalid type: null, expected a sequence"},
      {"text null", R"({"text":null,"labels":[]})", "invalid type: null, expected a string"},
      {"label not a string", R"({"text":"t","labels":["a",true]})", "invalid type: boolean `true`, expected a string"},
      {"array without model", R"(["t",["a"]])", "invalid length 2, expected struct ClassifyRequest with 3 elements"},
      {"empty array", "[]", "invalid length 0, expected struct ClassifyRequest with 3 elements"},
      {"array of four", R"(["t",[],null,1])", "invalid length 4, expected fewer elements in array"},
      {"a string", R"("t")", "invalid type: string \"t\", expected struct ClassifyRequest"},
  };
  testing::expect_value_errors<ClassifyRequest>(cases);
}

TEST(EmbedRequest, ReadsWithDefaults) {
  // Unlike a classify request, one array element is enough here. In [["a"]] the outer array is the
  // request and the inner one its texts; model, instruction and is_query then take their defaults.
  // An empty texts list is valid.
  struct Case {
    const char* json;
    EmbedRequest want;
  } cases[] = {
      {R"({"texts":["a","b"]})", {{"a", "b"}, std::nullopt, std::nullopt, false}},
      {R"({"texts":[]})", {{}, std::nullopt, std::nullopt, false}},
      {R"({"texts":["q"],"model":"e","instruction":"find","is_query":true})", {{"q"}, "e", "find", true}},
      {R"({"texts":["q"],"model":null,"instruction":null})", {{"q"}, std::nullopt, std::nullopt, false}},
      {R"([["a"]])", {{"a"}, std::nullopt, std::nullopt, false}},
      {R"([["a"],"m",null,true])", {{"a"}, "m", std::nullopt, true}},
  };
  for (const auto& c : cases) {
    auto r = read<EmbedRequest>(c.json);
    ASSERT_TRUE(r) << c.json << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.want) << c.json;
  }
}

TEST(EmbedRequest, ReadErrors) {
  // The texts field has no default, so leaving it out fails while [] passes. The is_query flag may
  // be left out but not set to null, and the string "yes" is not converted to a boolean. The count
  // of 4 in the length message is the full number of fields, not the minimum.
  const ErrorCase cases[] = {
      {"no texts", R"({"model":"m"})", "missing field `texts`"},
      {"texts null", R"({"texts":null})", "invalid type: null, expected a sequence"},
      {"text not a string", R"({"texts":["a",1]})", "invalid type: integer `1`, expected a string"},
      {"is_query null", R"({"texts":[],"is_query":null})", "invalid type: null, expected a boolean"},
      {"is_query as a string", R"({"texts":[],"is_query":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {"empty array", "[]", "invalid length 0, expected struct EmbedRequest with 4 elements"},
      {"array of five", R"([[],null,null,false,1])", "invalid length 5, expected fewer elements in array"},
      {"null", "null", "invalid type: null, expected struct EmbedRequest"},
  };
  testing::expect_value_errors<EmbedRequest>(cases);
}

TEST(TranscribeRequest, ReadsWithDefaults) {
  // The three inputs below must all give this value: key left out, array cut short after the path,
  // and optional keys set to null.
  const TranscribeRequest bare{"a.wav", std::nullopt, std::nullopt, std::nullopt, false};
  for (const char* text : {R"({"audio_path":"a.wav"})", R"(["a.wav"])",
                           R"({"audio_path":"a.wav","model":null,"language":null,"prompt":null})"}) {
    auto r = read<TranscribeRequest>(text);
    ASSERT_TRUE(r) << text << ": " << r.error().to_string();
    EXPECT_EQ(*r, bare) << text;
  }
  // All five elements are given, so this also fixes the order of the three optional strings, which
  // could be swapped without any type error.
  auto full = read<TranscribeRequest>(R"(["a.wav","whisper","de","Namen: Anna",true])");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (TranscribeRequest{"a.wav", "whisper", "de", "Namen: Anna", true}));
}

TEST(TranscribeRequest, ReadErrors) {
  // The last null in the array of six does not excuse the extra element: the length is checked
  // whatever the surplus value is.
  const ErrorCase cases[] = {
      {"no audio_path", R"({"language":"en"})", "missing field `audio_path`"},
      {"audio_path null", R"({"audio_path":null})", "invalid type: null, expected a string"},
      {"timestamps null", R"({"audio_path":"a","timestamps":null})", "invalid type: null, expected a boolean"},
      {"language as a number", R"({"audio_path":"a","language":7})", "invalid type: integer `7`, expected a string"},
      {"empty array", "[]", "invalid length 0, expected struct TranscribeRequest with 5 elements"},
      {"array of six", R"(["a",null,null,null,false,null])", "invalid length 6, expected fewer elements in array"},
      {"a boolean", "true", "invalid type: boolean `true`, expected struct TranscribeRequest"},
  };
  testing::expect_value_errors<TranscribeRequest>(cases);
}

TEST(SynthesizeRequest, ReadsWithDefaultsAndAlternativeKeys) {
  auto bare = read<SynthesizeRequest>(R"({"text":"hello"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, SynthesizeRequest{.text = "hello"});
  // Checked against a literal because the comparison above uses the struct's own default and would
  // follow any change to it.
  EXPECT_EQ(bare->format, "wav");
  EXPECT_FALSE(bare->strict_capabilities);
  EXPECT_FALSE(bare->model || bare->voice || bare->language || bare->speed || bare->output_path ||
               bare->reference_audio_path || bare->reference_text || bare->voice_instruction);

  // Three fields each have a second, shorter key. Both spellings must fill the same field, so the
  // two results are compared as whole structs before the values are checked.
  auto short_keys = read<SynthesizeRequest>(R"({"text":"t","ref_audio":"r.wav","ref_text":"hi","instruct":"calm"})");
  ASSERT_TRUE(short_keys) << short_keys.error().to_string();
  auto long_keys = read<SynthesizeRequest>(
      R"({"text":"t","reference_audio_path":"r.wav","reference_text":"hi","voice_instruction":"calm"})");
  ASSERT_TRUE(long_keys);
  EXPECT_EQ(*short_keys, *long_keys);
  EXPECT_EQ(short_keys->reference_audio_path, "r.wav");
  EXPECT_EQ(short_keys->reference_text, "hi");
  EXPECT_EQ(short_keys->voice_instruction, "calm");

  // A JSON integer is accepted for the float field, so 1 reads as 1.0f. Null leaves speed absent,
  // which is not the same as a speed of 1.
  auto speed = read<SynthesizeRequest>(R"({"text":"t","speed":1,"format":"mp3"})");
  ASSERT_TRUE(speed);
  EXPECT_EQ(speed->speed, 1.0f);
  EXPECT_EQ(speed->format, "mp3");
  auto no_speed = read<SynthesizeRequest>(R"({"text":"t","speed":null})");
  ASSERT_TRUE(no_speed);
  EXPECT_FALSE(no_speed->speed);

  // Seven elements reach as far as format; the three reference and instruction fields stay absent
  // and strict_capabilities stays false. A single element is also enough, and format is then
  // "wav".
  auto seven = read<SynthesizeRequest>(R"(["t","m","v","en",0.5,"/o.wav","ogg"])");
  ASSERT_TRUE(seven) << seven.error().to_string();
  EXPECT_EQ(*seven, (SynthesizeRequest{"t", "m", "v", "en", 0.5f, "/o.wav", "ogg"}));
  auto one = read<SynthesizeRequest>(R"(["t"])");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, SynthesizeRequest{.text = "t"});
}

TEST(SynthesizeRequest, ReadErrors) {
  // Giving a field under both of its keys is a duplicate, even with different spellings, and
  // neither value wins. The error uses the long name in either order: the first pair starts with
  // the short key, the second with the long one. A type error under a short key reads the same as
  // under the long one. Format has a default but is not optional, so null is rejected.
  const ErrorCase cases[] = {
      {"no text", R"({"voice":"v"})", "missing field `text`"},
      {"format null", R"({"text":"t","format":null})", "invalid type: null, expected a string"},
      {"speed as a string", R"({"text":"t","speed":"fast"})", "invalid type: string \"fast\", expected f32"},
      {"strict_capabilities null", R"({"text":"t","strict_capabilities":null})",
       "invalid type: null, expected a boolean"},
      {"both reference_audio_path keys", R"({"text":"t","ref_audio":"a","reference_audio_path":"b"})",
       "duplicate field `reference_audio_path`"},
      {"both reference_text keys", R"({"text":"t","reference_text":"a","ref_text":"b"})",
       "duplicate field `reference_text`"},
      {"both voice_instruction keys", R"({"text":"t","instruct":"a","voice_instruction":"b"})",
       "duplicate field `voice_instruction`"},
      {"alternative key wrong type", R"({"text":"t","ref_text":1})", "invalid type: integer `1`, expected a string"},
      {"empty array", "[]", "invalid length 0, expected struct SynthesizeRequest with 11 elements"},
      {"array of twelve", R"(["t",null,null,null,null,null,"wav",null,null,null,false,1])",
       "invalid length 12, expected fewer elements in array"},
      {"a number", "3", "invalid type: integer `3`, expected struct SynthesizeRequest"},
  };
  testing::expect_value_errors<SynthesizeRequest>(cases);
  // The duplicate is noticed once the second key has been read, before its value. In the first
  // case the text and ref_audio pairs with their commas take 28 characters and the quoted long key
  // 22, which gives column 50.
  const ErrorCase text[] = {
      {"duplicate by alternative key", R"({"text":"t","ref_audio":"a","reference_audio_path":"b"})",
       "duplicate field `reference_audio_path` at line 1 column 50"},
      {"duplicate text", R"({"text":"t","text":"u"})", "duplicate field `text` at line 1 column 18"},
  };
  testing::expect_text_errors<SynthesizeRequest>(text);
}

TEST(SpeechAndTextRequests, WriteInDeclarationOrderAndRoundTrip) {
  // Absent optionals are written as null rather than dropped. For a classify request this also
  // keeps the key set fixed whether or not a model was chosen.
  EXPECT_EQ(json::to_string(ClassifyRequest{"t", {"a"}, std::nullopt}), R"({"text":"t","labels":["a"],"model":null})");
  EXPECT_EQ(json::to_string(EmbedRequest{{"a"}, "m", std::nullopt, true}),
            R"({"texts":["a"],"model":"m","instruction":null,"is_query":true})");
  EXPECT_EQ(json::to_string(TranscribeRequest{"a.wav"}),
            R"({"audio_path":"a.wav","model":null,"language":null,"prompt":null,"timestamps":false})");
  // Speed must be written as the shortest text for a float, 1.1; widening it to double first would
  // print about 1.10000002. The output uses the long key names, so the short ones are for reading
  // only.
  EXPECT_EQ(json::to_string(SynthesizeRequest{.text = "t", .speed = 1.1f, .reference_text = "r"}),
            R"({"text":"t","model":null,"voice":null,"language":null,"speed":1.1,"output_path":null,"format":"wav",)"
            R"("reference_audio_path":null,"reference_text":"r","voice_instruction":null,"strict_capabilities":false})");
  // Between them these values cover an empty list, absent optionals beside a present one, and
  // flags set to true.
  testing::expect_round_trip(ClassifyRequest{"t", {"a", "b"}, "m"});
  testing::expect_round_trip(EmbedRequest{{}, std::nullopt, "i", false});
  testing::expect_round_trip(TranscribeRequest{"a", "m", "l", "p", true});
  // All eleven fields are set and differ from their defaults, so one that is lost or swapped shows
  // up as an inequality. The speed 0.1f has no exact binary form, so it tests that the written
  // text reads back to the same float.
  testing::expect_round_trip(SynthesizeRequest{"t", "m", "v", "l", 0.1f, "o", "flac", "r", "rt", "vi", true});
}

}  // namespace
}  // namespace qel::inference
