#include <gtest/gtest.h>

#include <string>

#include "qel/base/json.hpp"
#include "qel/base/json_record.hpp"

namespace json = qel::json;

namespace {

struct Keyed {
  int k = 0;
  static auto json_fields() { return json::record<Keyed>("Keyed", json::field("k", &Keyed::k)); }
};

// A value under a key that names no field is skipped: its depth does not count.
TEST(JsonSkip, DeepValuesUnderUnknownKeysAreNotCounted) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto r = json::from_str<Keyed>(R"({"skip":)" + deep + R"(,"k":1})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->k, 1);
  const std::string objs = [] {
    std::string s;
    for (int i = 0; i < 500; ++i) s += R"({"a":[1,"x]",)";
    s += "null";
    for (int i = 0; i < 500; ++i) s += "]}";
    return s;
  }();
  r = json::from_str<Keyed>(R"({"skip":)" + objs + R"(,"k":2})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->k, 2);
}

// A skipped value must still be well-formed JSON, failing with the texts of
// the value reader.
TEST(JsonSkip, MalformedSkippedValuesFailAsParseDoes) {
  const char* cases[] = {"[1 2]", "[1,]", "{\"a\" 1}", "{\"a\":1,}", "{1:2}", "[tru]", "\"abc", "[", "{\"a\":",
                         "-", "[[],{},\"\\q\"]", "}"};
  for (const char* bad : cases) {
    // Nothing follows, so a value cut short ends the text in both readers.
    const std::string text = std::string(R"({"k":0,"skip":)") + bad;
    auto r = json::from_str<Keyed>(text);
    auto v = json::parse(bad);
    ASSERT_FALSE(r) << bad;
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(r.error().message, v.error().message) << bad;
  }
  for (const char* good : {"[]", "{}", "[[],{}]", R"({"a":{"b":[null,true,false,-1.5e3,"\"]"]}})"}) {
    EXPECT_TRUE(json::from_str<Keyed>(std::string(R"({"k":0,"skip":)") + good + "}")) << good;
  }
}

}  // namespace
