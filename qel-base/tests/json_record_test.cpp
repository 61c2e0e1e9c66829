/*
 * Reads records, enums and tagged variants from JSON text or parsed values and writes them back.
 * The types in demo describe their own fields through json_fields, or through a tag and its names,
 * and the tests pass them to from_str, from_value and to_string. Together the cases fix the
 * defaults, the key order of the output and the exact error texts. Errors from text carry a line
 * and column, while errors from values do not.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qel/base/json_record.hpp"

namespace json = qel::json;

namespace demo {

enum class Op { Eq, Ne, Exists };
// The names follow the order of the enumerators, so a new operator needs its name at the same
// place in this list.
QEL_JSON_ENUM(Op, "eq", "ne", "exists")

struct Cond {
  std::string key;
  Op op = Op::Eq;
  json::Value value;
  std::optional<std::string> note;
  static auto json_fields() {
    // The member op is read and written under the key "operator". Both key and operator must be
    // present; a missing value becomes null and a missing note stays empty.
    return json::record<Cond>("Cond", json::field("key", &Cond::key), json::field("operator", &Cond::op),
                              json::field("value", &Cond::value).or_default(), json::field("note", &Cond::note));
  }
};

struct Step {
  std::string id;
  // The 0 holds for a Step built in C++; one read from JSON without this key gets 3 from
  // default_to.
  uint32_t retries = 0;
  std::vector<Cond> conds;
  std::map<std::string, json::Value> params;
  double weight = 1.0;
  // Left out of the output when empty, unlike the note of Cond, which is written as null.
  std::optional<int64_t> limit;
  static auto json_fields() {
    return json::record<Step>("Step", json::field("id", &Step::id),
                              json::field("retries", &Step::retries).default_to(3),
                              json::field("conds", &Step::conds).or_default(),
                              json::field("params", &Step::params).or_default(),
                              json::field("weight", &Step::weight).default_to(1.0),
                              json::field("limit", &Step::limit).skip_if_none());
  }
};

struct Text {
  std::string text;
  static auto json_fields() { return json::record<Text>("Text", json::field("text", &Text::text)); }
};
struct Image {
  std::string url;
  std::optional<std::string> detail;
  static auto json_fields() {
    return json::record<Image>("Image", json::field("url", &Image::url), json::field("detail", &Image::detail));
  }
};
// The tag is looked up in json_tags, and its position picks the alternative: "text" is Text and
// "image" is Image.
struct Block {
  std::variant<Text, Image> value;
  static constexpr std::string_view json_name = "Block";
  static constexpr std::string_view json_tag = "type";
  static constexpr std::array<std::string_view, 2> json_tags{"text", "image"};
};

}  // namespace demo

namespace {

TEST(JsonRecord, ReadsWithDefaultsAndWritesInDeclarationOrder) {
  // The keys come out of order and one is unknown, so this shows that order does not matter and
  // that a nested unknown value is skipped whole.
  auto s = json::from_str<demo::Step>(R"({"weight":2,"id":"a","unknown":{"deep":[1,2]},"conds":[{"operator":"ne","key":"k"}]})");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->id, "a");
  EXPECT_EQ(s->retries, 3u);
  EXPECT_EQ(s->weight, 2.0);
  ASSERT_EQ(s->conds.size(), 1u);
  EXPECT_EQ(s->conds[0].op, demo::Op::Ne);
  EXPECT_TRUE(s->conds[0].value.is_null());
  EXPECT_FALSE(s->conds[0].note);
  // Output follows the order in json_fields and not that of the input. The weight was read from
  // the integer 2 and is written as 2.0, since the member is a double.
  EXPECT_EQ(json::to_string(*s),
            R"({"id":"a","retries":3,"conds":[{"key":"k","operator":"ne","value":null,"note":null}],"params":{},"weight":2.0})");
  s->limit = 7;
  // The expected tail, from "weight" to the closing brace, is 23 characters long.
  EXPECT_EQ(json::to_string(*s).substr(json::to_string(*s).size() - 23), R"("weight":2.0,"limit":7})");
}

TEST(JsonRecord, ArrayAndEnumForms) {
  // Value and note may be left off the end of the array, and the operator is given in its object
  // form.
  auto c = json::from_str<demo::Cond>(R"(["k", {"exists": null}])");
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->op, demo::Op::Exists);
  EXPECT_TRUE(c->value.is_null());
  auto full = json::from_str<demo::Cond>(R"(["k","eq",5,"n"])");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->value, json::Value(5));
  EXPECT_EQ(full->note, "n");
}

// Each input fails for one reason. A wrong scalar is reported at its last character: -1 fills
// columns 21 and 22, so the error says 22. A wrong container is reported just before its opening
// bracket: the brace after "conds" is in column 19 and the error says 18. The value 4294967296 is
// one more than a u32 can hold, and the seventh element of an array for six fields fails where it
// starts, at column 23.
TEST(JsonRecord, ErrorTexts) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"{}", "missing field `id` at line 1 column 2"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":"a","retries":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"id":"a","retries":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"id":"a","retries":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 23"},
      {R"({"id":"a","conds":{}})", "invalid type: map, expected a sequence at line 1 column 18"},
      {R"({"id":"a","params":[]})", "invalid type: sequence, expected a map at line 1 column 19"},
      {R"({"id":"a","weight":"x"})", "invalid type: string \"x\", expected f64 at line 1 column 22"},
      {R"({"id":"a","conds":[{"key":"k","operator":"lt"}]})",
       "unknown variant `lt`, expected one of `eq`, `ne`, `exists` at line 1 column 45"},
      {R"({"id":"a","conds":[{"key":"k","operator":3}]})", "expected value at line 1 column 42"},
      {R"({"id":"a","conds":[{"key":"k"}]})", "missing field `operator` at line 1 column 30"},
      {R"("text")", "invalid type: string \"text\", expected struct Step at line 1 column 6"},
      {R"([])", "invalid length 0, expected struct Step with 6 elements at line 1 column 2"},
      {R"(["a",1,[],{},1.0,null,9])", "trailing characters at line 1 column 23"},
      {R"({"id":"a"} x)", "trailing characters at line 1 column 12"},
      {R"({"id":"a",})", "trailing comma at line 1 column 11"},
  };
  for (const auto& c : cases) {
    auto s = json::from_str<demo::Step>(c.in);
    ASSERT_FALSE(s) << c.in;
    EXPECT_EQ(s.error().to_string(), c.error) << c.in;
  }
}

TEST(JsonRecord, FromValueHasNoPosition) {
  // The same missing field read from text would end with a line and column.
  auto s = json::from_value<demo::Step>(*json::parse(R"({"retries":1})"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "missing field `id`");
}

TEST(JsonRecord, TaggedVariant) {
  // The tag may come after the fields it governs, so the reader must find it before it can read
  // the url. On output the tag is written first.
  auto b = json::from_str<demo::Block>(R"({"url":"u","type":"image"})");
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(std::get<demo::Image>(b->value).url, "u");
  EXPECT_EQ(json::to_string(*b), R"({"type":"image","url":"u","detail":null})");
  auto arr = json::from_str<demo::Block>(R"(["text","hi"])");
  ASSERT_TRUE(arr) << arr.error().to_string();
  EXPECT_EQ(std::get<demo::Text>(arr->value).text, "hi");

  // A missing, unknown, repeated or non-string tag fails before an alternative is chosen. With
  // {"type":"text"} the tag is fine, and the error comes from the Text record, which lacks its own
  // field.
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {R"({"text":"x"})", "missing field `type` at line 1 column 12"},
      {R"({"type":"video"})", "unknown variant `video`, expected `text` or `image` at line 1 column 15"},
      {R"({"type":"text","type":"text"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"type":"text"})", "missing field `text` at line 1 column 15"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum Block at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = json::from_str<demo::Block>(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().to_string(), c.error) << c.in;
  }
}

TEST(JsonRecord, PrettyRecordAndToValue) {
  // The object is built with z before a, yet both outputs below list a first.
  demo::Cond c{"k", demo::Op::Exists, json::Value(json::Object{{"z", 1}, {"a", 2}}), std::nullopt};
  EXPECT_EQ(json::to_string_pretty(c),
            "{\n  \"key\": \"k\",\n  \"operator\": \"exists\",\n  \"value\": {\n    \"a\": 2,\n    \"z\": 1\n  },\n"
            "  \"note\": null\n}");
  // Turning the record into a Value gives up the declaration order: note now stands before
  // operator, as its keys are written sorted.
  EXPECT_EQ(json::to_string(json::to_value(c)), R"({"key":"k","note":null,"operator":"exists","value":{"a":2,"z":1}})");
}

}  // namespace
