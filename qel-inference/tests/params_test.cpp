/*
 * Checks how generation parameters are read from JSON and written back, down to the exact error
 * wording. Good input goes through read and is compared as a whole struct, so a field that changes
 * by mistake fails the test even when it was not the one being set. Bad input goes through two
 * routes with different messages: the value route reports what is wrong, and the text route adds
 * the line and column. The tests lean on the order in which the struct declares its fields, since
 * the array form, the brace-initialised expectations and the written output follow it.
 */
#include <gtest/gtest.h>

#include <string>

#include "qel/inference/request/params.hpp"
#include "read_cases.hpp"

namespace qel::inference {
namespace {

using testing::ErrorCase;
using testing::read;

TEST(GenerateParams, EmptyObjectAndEmptyArrayGiveTheDefaults) {
  const GenerateParams defaults;
  EXPECT_EQ(defaults.temperature, 0.7);
  EXPECT_EQ(defaults.top_p, 0.9);
  EXPECT_EQ(defaults.top_k, 0u);
  EXPECT_EQ(defaults.max_tokens, 4096u);
  EXPECT_TRUE(defaults.stop.empty());
  EXPECT_EQ(defaults.budget_tokens, 0u);
  EXPECT_EQ(defaults.workload, Workload::Interactive);
  EXPECT_FALSE(defaults.tool_choice);
  EXPECT_EQ(defaults.thinking, ThinkingMode::Auto);
  // Key names are matched by exact case, so Max_Tokens is an unknown key and max_tokens keeps its
  // 4096. Unknown keys are skipped whatever their value holds, nested lists and objects included.
  for (const char* text : {"{}", "[]", R"({"Max_Tokens":1,"other":[1,{"x":null}]})"}) {
    auto p = read<GenerateParams>(text);
    ASSERT_TRUE(p) << text << ": " << p.error().to_string();
    EXPECT_EQ(*p, defaults) << text;
  }
}

TEST(GenerateParams, ReadsGivenFieldsAndKeepsTheOtherDefaults) {
  auto p = read<GenerateParams>(R"({"max_tokens":512})");
  ASSERT_TRUE(p);
  GenerateParams want;
  want.max_tokens = 512;
  EXPECT_EQ(*p, want);

  // Integers convert to floats, with no range check.
  auto t = read<GenerateParams>(R"({"temperature":1,"top_p":-1})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->temperature, 1.0);
  EXPECT_EQ(t->top_p, -1.0);
  // 18446744073709551615 is the largest value of 64 unsigned bits. It has to arrive exactly, which
  // it would not do if integers were passed through a double on the way.
  auto big = read<GenerateParams>(R"({"temperature":25.5,"top_k":18446744073709551615,"budget_tokens":0})");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->temperature, 25.5);
  EXPECT_EQ(big->top_k, 18446744073709551615u);

  // The keys come in the reverse of the declaration order, which must not matter in the object
  // form. An enum may be given as a plain string or as an object with one key and a null payload;
  // both forms appear here.
  auto all = read<GenerateParams>(
      R"({"thinking":{"on":null},"tool_choice":"auto","workload":"background","budget_tokens":2048,)"
      R"("stop":["</s>","\n\n"],"max_tokens":10,"top_k":40,"top_p":0.5,"temperature":0})");
  ASSERT_TRUE(all) << all.error().to_string();
  const GenerateParams full{0.0, 0.5, 40, 10, {"</s>", "\n\n"}, 2048, Workload::Background, "auto", ThinkingMode::On};
  EXPECT_EQ(*all, full);
}

TEST(GenerateParams, ArrayFormByPosition) {
  auto full = read<GenerateParams>(R"([0.0,0.5,40,10,["</s>","\n\n"],2048,"background","auto",{"on":null}])");
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(*full,
            (GenerateParams{0.0, 0.5, 40, 10, {"</s>", "\n\n"}, 2048, Workload::Background, "auto", ThinkingMode::On}));
  // A short array fills the leading fields, and the rest keep their defaults. A field in the
  // middle cannot be skipped in this form.
  auto part = read<GenerateParams>("[0.1,0.2,3]");
  ASSERT_TRUE(part);
  GenerateParams want;
  want.temperature = 0.1;
  want.top_p = 0.2;
  want.top_k = 3;
  EXPECT_EQ(*part, want);
}

TEST(GenerateParams, NullIsAWrongTypeInEveryFieldButToolChoice) {
  const ErrorCase cases[] = {
      {"temperature", R"({"temperature":null})", "invalid type: null, expected f64"},
      {"top_p", R"({"top_p":null})", "invalid type: null, expected f64"},
      {"top_k", R"({"top_k":null})", "invalid type: null, expected u64"},
      {"max_tokens", R"({"max_tokens":null})", "invalid type: null, expected u64"},
      {"stop", R"({"stop":null})", "invalid type: null, expected a sequence"},
      {"budget_tokens", R"({"budget_tokens":null})", "invalid type: null, expected u64"},
      {"workload", R"({"workload":null})", "invalid type: null, expected string or map"},
      {"thinking", R"({"thinking":null})", "invalid type: null, expected string or map"},
  };
  testing::expect_value_errors<GenerateParams>(cases);
  auto p = read<GenerateParams>(R"({"tool_choice":null})");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->tool_choice);
}

// The form of the number decides, not its value: 512.0 and 5e2 are whole but count as floating
// point, and the second is reported as 500.0. A negative integer has the right type and is out of
// range, so its message says invalid value instead of invalid type.
TEST(GenerateParams, IntegerFieldsTakeOnlyNonNegativeIntegers) {
  for (std::string key : {"top_k", "max_tokens", "budget_tokens"}) {
    SCOPED_TRACE(key);
    struct {
      std::string value;
      std::string error;
    } cases[] = {
        {"512.0", "invalid type: floating point `512.0`, expected u64"},
        {"5e2", "invalid type: floating point `500.0`, expected u64"},
        {"-5", "invalid value: integer `-5`, expected u64"},
        {"\"5\"", "invalid type: string \"5\", expected u64"},
        {"true", "invalid type: boolean `true`, expected u64"},
    };
    for (const auto& c : cases) {
      const std::string text = "{\"" + key + "\":" + c.value + "}";
      auto r = read<GenerateParams>(text.c_str());
      ASSERT_FALSE(r) << text;
      EXPECT_EQ(r.error().to_string(), c.error) << text;
    }
  }
}

TEST(GenerateParams, ValueSetsAndOtherWrongValues) {
  const ErrorCase cases[] = {
      {"thinking in capitals", R"({"thinking":"ON"})", "unknown variant `ON`, expected one of `auto`, `on`, `off`"},
      {"workload unknown", R"({"workload":"realtime"})",
       "unknown variant `realtime`, expected one of `interactive`, `batch`, `background`"},
      {"enum object with a payload", R"({"workload":{"batch":1}})", "invalid type: integer `1`, expected unit"},
      {"enum object without keys", R"({"thinking":{}})", "invalid value: map, expected map with a single key"},
      {"enum object with two keys", R"({"thinking":{"on":null,"off":null}})",
       "invalid value: map, expected map with a single key"},
      {"enum object naming no value", R"({"thinking":{"On":null}})",
       "unknown variant `On`, expected one of `auto`, `on`, `off`"},
      {"enum as a number", R"({"workload":1})", "invalid type: integer `1`, expected string or map"},
      {"enum as a list", R"({"workload":["batch"]})", "invalid type: sequence, expected string or map"},
      {"stop element not a string", R"({"stop":["a",5]})", "invalid type: integer `5`, expected a string"},
      {"stop as a string", R"({"stop":"a"})", "invalid type: string \"a\", expected a sequence"},
      {"temperature as a string", R"({"temperature":"hot"})", "invalid type: string \"hot\", expected f64"},
      {"tool_choice as an object", R"({"tool_choice":{}})", "invalid type: map, expected a string"},
      {"params as a string", R"("fast")", "invalid type: string \"fast\", expected struct GenerateParams"},
      {"params as null", "null", "invalid type: null, expected struct GenerateParams"},
      {"array of ten", "[0.7,0.9,0,4096,[],0,\"batch\",null,\"auto\",1]",
       "invalid length 10, expected fewer elements in array"},
  };
  // In the array of ten, the first nine elements are valid for their fields, so the length is the
  // one thing left to complain about. This route knows the whole length and reports 10.
  testing::expect_value_errors<GenerateParams>(cases);

  auto on = read<ThinkingMode>(R"({"on":null})");
  ASSERT_TRUE(on);
  EXPECT_EQ(*on, ThinkingMode::On);
  auto batch = read<Workload>(R"("batch")");
  ASSERT_TRUE(batch);
  EXPECT_EQ(*batch, Workload::Batch);
}

TEST(GenerateParams, TextErrorsCarryTheirPosition) {
  // The column is that of the last character read. For the duplicate it is the closing quote of
  // the second key, for -5 the digit 5. The text route does not count the array of ten: it stops
  // at the tenth element, in column 42, and calls it trailing characters.
  const ErrorCase cases[] = {
      {"duplicate", R"({"top_k":1,"top_k":2})", "duplicate field `top_k` at line 1 column 18"},
      {"unknown thinking", "{\n  \"thinking\": \"ON\"\n}",
       "unknown variant `ON`, expected one of `auto`, `on`, `off` at line 2 column 18"},
      {"negative", R"({"max_tokens":-5})", "invalid value: integer `-5`, expected u64 at line 1 column 16"},
      {"array of ten", "[0.7,0.9,0,4096,[],0,\"batch\",null,\"auto\",1]", "trailing characters at line 1 column 42"},
  };
  testing::expect_text_errors<GenerateParams>(cases);
}

TEST(GenerateParams, WritesInDeclarationOrderAndRoundTrips) {
  EXPECT_EQ(json::to_string(GenerateParams{}),
            R"({"temperature":0.7,"top_p":0.9,"top_k":0,"max_tokens":4096,"stop":[],"budget_tokens":0,)"
            R"("workload":"interactive","tool_choice":null,"thinking":"auto"})");
  testing::expect_round_trip(GenerateParams{});
  // These values are easy to lose on the way: a small number that may be written with an exponent,
  // the largest unsigned integer, an empty stop string, and an empty tool_choice, which must not
  // come back as null.
  testing::expect_round_trip(
      GenerateParams{-1.5, 1e-7, 1, 18446744073709551615u, {"x", ""}, 7, Workload::Batch, "", ThinkingMode::Off});
}

}  // namespace
}  // namespace qel::inference
