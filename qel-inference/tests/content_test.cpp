/*
 * Checks how a ContentBlock is read from JSON and written back. Tables pair a JSON text with the
 * block or the error message it must give, and the helpers in the testing namespace run the
 * failing cases and the round trips. A block may come as an object with a type key or as an array
 * whose first element is the tag. Errors are checked in two forms, with and without a line and
 * column, and the last tests cover lists and the written form.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/inference/request/content.hpp"
#include "read_cases.hpp"

namespace qel::inference {
namespace {

using testing::ErrorCase;
using testing::read;
using B = ContentBlock;

// An absent optional number and an explicit null both read as nullopt, while an absent detail
// becomes auto and a string such as whatever is kept as it is. fps takes integers and negative
// numbers, so 2 gives 2.0f and -1e3 gives -1000. Keys that belong to other variants are skipped
// without checking their values, which is why a text block with "sample_rate":"x" still reads.
TEST(ContentBlock, ReadsEveryVariantFromItsObject) {
  struct Case {
    const char* json;
    ContentBlock want;
  } cases[] = {
      {R"({"type":"text","text":"hi"})", {B::Text{"hi"}}},
      {R"({"type":"image_base64","data":"aGk=","media_type":"image/png"})", {B::ImageBase64{"aGk=", "image/png"}}},
      {R"({"type":"image_url","url":"https://x/a.png"})", {B::ImageUrl{"https://x/a.png", "auto"}}},
      {R"({"type":"image_url","url":"u","detail":"whatever"})", {B::ImageUrl{"u", "whatever"}}},
      {R"({"type":"video_path","path":"/v.mp4","fps":2,"max_frames":8})", {B::VideoPath{"/v.mp4", 2.0f, 8u}}},
      {R"({"type":"video_url","url":"u","fps":null,"max_frames":null})", {B::VideoUrl{"u", std::nullopt, std::nullopt}}},
      {R"({"type":"video_base64","data":"d","media_type":"video/mp4","fps":0.5})",
       {B::VideoBase64{"d", "video/mp4", 0.5f, std::nullopt}}},
      {R"({"type":"audio_path","path":"a.wav","sample_rate":16000})", {B::AudioPath{"a.wav", 16000u}}},
      {R"({"type":"audio_url","url":"u"})", {B::AudioUrl{"u", std::nullopt}}},
      {R"({"type":"audio_base64","data":"d","media_type":"audio/wav","sample_rate":4294967295})",
       {B::AudioBase64{"d", "audio/wav", 4294967295u}}},
      // The tag may stand after the fields; keys of other variants are skipped.
      {R"({"url":"u","fps":3,"sample_rate":1,"type":"image_url"})", {B::ImageUrl{"u", "auto"}}},
      {R"({"sample_rate":"x","text":"t","type":"text"})", {B::Text{"t"}}},
      {R"({"type":"video_path","path":"p","fps":-1e3})", {B::VideoPath{"p", -1000.0f, std::nullopt}}},
  };
  for (const auto& c : cases) {
    auto b = read<ContentBlock>(c.json);
    ASSERT_TRUE(b) << c.json << ": " << b.error().to_string();
    EXPECT_EQ(*b, c.want) << c.json;
  }
}

// After the tag the fields go by position. A missing detail at the end becomes auto and a missing
// sample_rate nullopt, but fps in the middle has to be written as null so that 3 reaches
// max_frames.
TEST(ContentBlock, ArrayFormTagFirst) {
  auto url = read<ContentBlock>(R"(["image_url","u"])");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, (B{B::ImageUrl{"u", "auto"}}));
  auto video = read<ContentBlock>(R"(["video_base64","d","video/mp4",null,3])");
  ASSERT_TRUE(video) << video.error().to_string();
  EXPECT_EQ(*video, (B{B::VideoBase64{"d", "video/mp4", std::nullopt, 3u}}));
  auto audio = read<ContentBlock>(R"(["audio_path","a.wav"])");
  ASSERT_TRUE(audio);
  EXPECT_EQ(*audio, (B{B::AudioPath{"a.wav", std::nullopt}}));
}

// With both fields missing, data is named because it is declared first. Tags compare with case, so
// Text is unknown. null is an error for strings, detail included, though optional numbers accept
// it. A u32 rejects 8.0 as a wrong type, but -1 and 4294967296, one above its maximum, as wrong
// values. In arrays the reported length leaves out the tag: ["image_base64","d"] has length 1
// where 2 are expected.
TEST(ContentBlock, ReadErrors) {
  const ErrorCase cases[] = {
      {"no type", R"({"text":"hi"})", "missing field `type`"},
      {"type in capitals", R"({"type":"Text","text":"hi"})",
       "unknown variant `Text`, expected one of `text`, `image_base64`, `image_url`, `video_path`, `video_url`, "
       "`video_base64`, `audio_path`, `audio_url`, `audio_base64`"},
      {"type as a number", R"({"type":1,"data":"d","media_type":"m"})",
       "invalid type: integer `1`, expected variant identifier"},
      {"type as null", R"({"type":null})", "invalid type: null, expected variant identifier"},
      {"detail null", R"({"type":"image_url","url":"u","detail":null})", "invalid type: null, expected a string"},
      {"text null", R"({"type":"text","text":null})", "invalid type: null, expected a string"},
      {"url as a number", R"({"type":"audio_url","url":7})", "invalid type: integer `7`, expected a string"},
      {"max_frames float", R"({"type":"video_path","path":"p","max_frames":8.0})",
       "invalid type: floating point `8.0`, expected u32"},
      {"max_frames too big", R"({"type":"video_url","url":"u","max_frames":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"max_frames negative", R"({"type":"video_url","url":"u","max_frames":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"sample_rate as a string", R"({"type":"audio_path","path":"p","sample_rate":"16000"})",
       "invalid type: string \"16000\", expected u32"},
      {"fps as a string", R"({"type":"video_path","path":"p","fps":"2"})", "invalid type: string \"2\", expected f32"},
      {"fps as a boolean", R"({"type":"video_path","path":"p","fps":true})",
       "invalid type: boolean `true`, expected f32"},
      {"no media_type", R"({"type":"image_base64","data":"d"})", "missing field `media_type`"},
      {"no data nor media_type", R"({"type":"image_base64"})", "missing field `data`"},
      {"no path", R"({"type":"video_path","fps":1})", "missing field `path`"},
      {"a string", R"("hi")", "invalid type: string \"hi\", expected internally tagged enum ContentBlock"},
      {"a number", "5", "invalid type: integer `5`, expected internally tagged enum ContentBlock"},
      {"a boolean", "false", "invalid type: boolean `false`, expected internally tagged enum ContentBlock"},
      {"null", "null", "invalid type: null, expected internally tagged enum ContentBlock"},
      {"empty array", "[]", "missing field `type`"},
      {"lone text tag", R"(["text"])", "invalid length 0, expected struct variant ContentBlock::Text with 1 element"},
      {"image_base64 with data only", R"(["image_base64","d"])",
       "invalid length 1, expected struct variant ContentBlock::ImageBase64 with 2 elements"},
      {"image_url without url", R"(["image_url"])",
       "invalid length 0, expected struct variant ContentBlock::ImageUrl with 2 elements"},
      {"video_base64 with data only", R"(["video_base64","d"])",
       "invalid length 1, expected struct variant ContentBlock::VideoBase64 with 4 elements"},
      {"text with two texts", R"(["text","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {"audio_url with three", R"(["audio_url","u",1,2])", "invalid length 3, expected 2 elements in sequence"},
      {"array tag as a number", R"([2,"u"])", "invalid type: integer `2`, expected variant identifier"},
  };
  testing::expect_value_errors<ContentBlock>(cases);
}

TEST(ContentBlock, TextErrorsCarryTheirPosition) {
  const ErrorCase cases[] = {
      {"duplicate field", R"({"type":"text","text":"a","text":"b"})", "duplicate field `text` at line 1 column 32"},
      {"duplicate tag", R"({"type":"text","text":"a","type":"text"})", "duplicate field `type` at line 1 column 32"},
      {"unknown tag", "{\"url\":\"u\",\n\"type\":\"img\"}",
       "unknown variant `img`, expected one of `text`, `image_base64`, `image_url`, `video_path`, `video_url`, "
       "`video_base64`, `audio_path`, `audio_url`, `audio_base64` at line 2 column 12"},
      {"missing field", R"({"type":"image_base64","data":"d"})", "missing field `media_type` at line 1 column 34"},
      {"wrong value", R"({"type":"audio_url","url":"u","sample_rate":-3})",
       "invalid value: integer `-3`, expected u32 at line 1 column 46"},
      {"empty array", "[ ]", "missing field `type` at line 1 column 3"},
  };
  testing::expect_text_errors<ContentBlock>(cases);
}

TEST(ContentBlock, ListsKeepOrderAndFailOnTheFirstBadBlock) {
  auto empty = read<std::vector<ContentBlock>>("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto two = read<std::vector<ContentBlock>>(R"([{"type":"audio_url","url":"b"},{"type":"text","text":"a"}])");
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector<ContentBlock>{{B::AudioUrl{"b", std::nullopt}}, {B::Text{"a"}}}));
  EXPECT_EQ((*two)[0].type(), "audio_url");
  // The second block lacks its url and the third has an unknown tag. The error returned is that of
  // the second, the first bad one in list order.
  auto bad = read<std::vector<ContentBlock>>(R"([{"type":"text","text":"a"},{"type":"image_url"},{"type":"x"}])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "missing field `url`");
}

TEST(ContentBlock, WritesTagThenFieldsInDeclarationOrderAndRoundTrips) {
  // 0.1f must be written as 0.1, not as the digits of its value widened to double, and an absent
  // max_frames is written as null instead of being left out.
  EXPECT_EQ(json::to_string(B{B::VideoBase64{"d", "video/mp4", 0.1f, std::nullopt}}),
            R"({"type":"video_base64","data":"d","media_type":"video/mp4","fps":0.1,"max_frames":null})");
  // One block of each of the nine variants, with values that are easily lost on the way: quotes
  // and a newline that need escaping, a max_frames of 0 that must not turn into absent, the
  // largest u32, and floats such as 29.97 that have no exact binary form.
  const ContentBlock all[] = {
      {B::Text{"\"quoted\"\n"}},
      {B::ImageBase64{"aGk=", "image/jpeg"}},
      {B::ImageUrl{"u", "high"}},
      {B::VideoPath{"/v", 29.97f, 0u}},
      {B::VideoUrl{"u", std::nullopt, 4294967295u}},
      {B::VideoBase64{"d", "m", 1e-3f, 1u}},
      {B::AudioPath{"p", 44100u}},
      {B::AudioUrl{"u", std::nullopt}},
      {B::AudioBase64{"d", "audio/ogg", 8000u}},
  };
  for (const auto& b : all) testing::expect_round_trip(b);
}

}  // namespace
}  // namespace qel::inference
