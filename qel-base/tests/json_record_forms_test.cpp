// Record forms beyond the basics: alternative keys, optional members that the
// array form may not leave out, the array form of tagged variants, and the
// rules that differ when a record is read from an in-memory value.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qel/base/json_record.hpp"

namespace json = qel::json;

namespace forms {

enum class Mode { Fast, Slow };
// Names pair with enumerators by position: "fast" is Fast and "slow" is Slow. Reordering one list
// without the other would change what the text means.
QEL_JSON_ENUM(Mode, "fast", "slow")

struct Voice {
  std::string text;
  std::optional<std::string> model;
  std::optional<std::string> reference;
  Mode mode = Mode::Fast;
  static auto json_fields() {
    // The order here is the order of elements in the array form and of keys in the output. Because
    // model needs its element, ["t"] is refused while ["t",null] is accepted, and reference and
    // mode may still be left off the end. In the object form model may simply be absent.
    return json::record<Voice>("Voice", json::field("text", &Voice::text),
                               json::field("model", &Voice::model).needs_element(),
                               json::field("reference", &Voice::reference).alias("ref"),
                               json::field("mode", &Voice::mode).or_default());
  }
};

struct Note {
  std::string text;
  static auto json_fields() { return json::record<Note>("Note", json::field("text", &Note::text)); }
};
struct Link {
  std::string url;
  std::string detail;
  static auto json_fields() {
    // A missing detail becomes "auto" in the array form too: ["link","u"] gives the url "u" and
    // the detail "auto".
    return json::record<Link>("Link", json::field("url", &Link::url),
                              json::field("detail", &Link::detail).default_to("auto"));
  }
};
// A variant told apart by its "kind" key. The entries of json_tags pair with the alternatives of
// the variant by position, so "note" selects Note and "link" selects Link; the two lists must keep
// the same order and length.
struct Part {
  std::variant<Note, Link> value;
  static constexpr std::string_view json_name = "Part";
  static constexpr std::string_view json_tag = "kind";
  static constexpr std::array<std::string_view, 2> json_tags{"note", "link"};
};

// Refuses keys it does not know, where the other records here skip them. The field b may be
// absent, a may not.
struct Strict {
  std::string a;
  int b = 0;
  static auto json_fields() {
    return json::record<Strict>("Strict", json::field("a", &Strict::a), json::field("b", &Strict::b).or_default())
        .deny_unknown_fields();
  }
};
// Puts parts two levels down, inside an object and an array, which the nesting test counts on.
struct Holder {
  std::vector<Part> parts;
  static auto json_fields() { return json::record<Holder>("Holder", json::field("parts", &Holder::parts)); }
};

}  // namespace forms

namespace {

// One failing input with the message expected from each way of reading. Positions exist only in
// text, so the value message has no line or column, and for some inputs the wording differs as
// well.
struct Case {
  const char* name;
  const char* in;
  const char* text_error;   // from_str
  const char* value_error;  // from_value of the parsed text
};

// Reads each case from text and then from a parsed value, and expects both to fail. A failed
// ASSERT here ends this function but not the test that called it.
template <class T>
void check_errors(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    auto t = json::from_str<T>(c->in);
    ASSERT_FALSE(t) << c->name;
    EXPECT_EQ(t.error().to_string(), c->text_error) << c->name;
    // The parse result is dereferenced unchecked, so each input must be well-formed JSON even
    // though the record refuses it.
    auto v = json::from_value<T>(*json::parse(c->in));
    ASSERT_FALSE(v) << c->name;
    EXPECT_EQ(v.error().to_string(), c->value_error) << c->name;
  }
}

TEST(JsonRecordForms, AlternativeKeyReadsLikeTheKeyAndIsNeverWritten) {
  auto a = json::from_str<forms::Voice>(R"({"text":"t","ref":"r.wav"})");
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->reference, "r.wav");
  // The value came in as "ref" and goes out as "reference". An empty optional is written as null,
  // and the defaulted mode is written too.
  EXPECT_EQ(json::to_string(*a), R"({"text":"t","model":null,"reference":"r.wav","mode":"fast"})");
  auto b = json::from_str<forms::Voice>(R"({"reference":"x","text":"t"})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->reference, "x");
}

TEST(JsonRecordForms, OptionalMemberThatTheArrayMayNotLeaveOut) {
  auto obj = json::from_str<forms::Voice>(R"({"text":"t"})");
  ASSERT_TRUE(obj);
  EXPECT_FALSE(obj->model);
  // Two elements are enough: the null fills the place that model needs, and the two members after
  // it take their defaults.
  auto arr = json::from_str<forms::Voice>(R"(["t",null])");
  ASSERT_TRUE(arr) << arr.error().to_string();
  EXPECT_FALSE(arr->model);
  EXPECT_FALSE(arr->reference);
  EXPECT_EQ(arr->mode, forms::Mode::Fast);
}

TEST(JsonRecordForms, RecordErrorsInTextAndInValues) {
  // Columns count from 1. A duplicate is found by field and not by spelling, so "ref" followed by
  // "reference" clashes, at column 33 where the second key closes. Text is judged as it is read,
  // so six elements for four fields fail at the fifth, in column 23, while the value form knows
  // the whole length and reports 6. In the same way the text reader fails at the first thing that
  // does not fit an enum object, where the value reader can see that the map lacks a single key.
  const Case cases[] = {
      {"both key and alternative key", R"({"ref":"a","text":"t","reference":"b"})",
       "duplicate field `reference` at line 1 column 33", "duplicate field `reference`"},
      {"array stops before a needed optional", R"(["t"])",
       "invalid length 1, expected struct Voice with 4 elements at line 1 column 5",
       "invalid length 1, expected struct Voice with 4 elements"},
      {"surplus elements", R"(["t",null,null,"fast",1,2])", "trailing characters at line 1 column 23",
       "invalid length 6, expected fewer elements in array"},
      {"enum object without keys", R"({"text":"t","mode":{}})", "expected value at line 1 column 21",
       "invalid value: map, expected map with a single key"},
      {"enum object with two keys", R"({"text":"t","mode":{"fast":null,"slow":null}})",
       "expected value at line 1 column 31", "invalid value: map, expected map with a single key"},
      {"enum object with a payload", R"({"text":"t","mode":{"slow":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 28", "invalid type: integer `1`, expected unit"},
      {"enum object naming no variant", R"({"text":"t","mode":{"Slow":null}})",
       "unknown variant `Slow`, expected `fast` or `slow` at line 1 column 26",
       "unknown variant `Slow`, expected `fast` or `slow`"},
      {"enum as a number", R"({"text":"t","mode":1})", "expected value at line 1 column 20",
       "invalid type: integer `1`, expected string or map"},
      {"enum as null", R"({"text":"t","mode":null})", "expected value at line 1 column 20",
       "invalid type: null, expected string or map"},
  };
  check_errors<forms::Voice>(std::begin(cases), std::end(cases));
  // An enumerator may also be written as an object with one key, provided that its payload is
  // null.
  auto slow = json::from_value<forms::Voice>(*json::parse(R"({"text":"t","mode":{"slow":null}})"));
  ASSERT_TRUE(slow) << slow.error().to_string();
  EXPECT_EQ(slow->mode, forms::Mode::Slow);
}

TEST(JsonRecordForms, TaggedVariantArrayForm) {
  // The first element is the tag and the rest are the fields of the chosen alternative by
  // position.
  auto link = json::from_str<forms::Part>(R"(["link","u"])");
  ASSERT_TRUE(link) << link.error().to_string();
  EXPECT_EQ(std::get<forms::Link>(link->value).detail, "auto");
  auto full = json::from_value<forms::Part>(*json::parse(R"(["link","u","low"])"));
  ASSERT_TRUE(full);
  EXPECT_EQ(std::get<forms::Link>(full->value).detail, "low");

  // Lengths in these messages leave out the tag: ["note","a","b"] has length 2 where Note takes 1.
  // Surplus elements are reported at the closing bracket, here column 16, and not at the first
  // extra element as for a plain record.
  const Case cases[] = {
      {"empty array", "[]", "missing field `kind` at line 1 column 2", "missing field `kind`"},
      {"tag alone", R"(["note"])", "invalid length 0, expected struct variant Part::Note with 1 element at line 1 column 8",
       "invalid length 0, expected struct variant Part::Note with 1 element"},
      {"surplus after one field", R"(["note","a","b"])", "invalid length 2, expected 1 element in sequence at line 1 column 16",
       "invalid length 2, expected 1 element in sequence"},
      {"surplus after two fields", R"(["link","u","d",1,2])",
       "invalid length 4, expected 2 elements in sequence at line 1 column 20",
       "invalid length 4, expected 2 elements in sequence"},
      {"tag not a string", R"([1,"u"])", "invalid type: integer `1`, expected variant identifier at line 1 column 2",
       "invalid type: integer `1`, expected variant identifier"},
  };
  check_errors<forms::Part>(std::begin(cases), std::end(cases));
}

TEST(JsonRecordForms, UnknownFieldFailsAtOnceWhereFieldsAreClosed) {
  auto ok = json::from_str<forms::Strict>(R"({"b":2,"a":"x"})");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->a, "x");
  const Case cases[] = {
      // The key is refused before its value is looked at, so a broken value after it does not matter.
      {"unknown key", R"({"a":"x","c":[})", "unknown field `c`, expected `a` or `b` at line 1 column 12",
       "unknown field `c`, expected `a` or `b`"},
      {"unknown key first", R"({"zz":1,"a":"x"})", "unknown field `zz`, expected `a` or `b` at line 1 column 5",
       "unknown field `zz`, expected `a` or `b`"},
      {"known key twice", R"({"a":"x","a":"y"})", "duplicate field `a` at line 1 column 12", "duplicate field `a`"},
  };
  // The value form of a broken document cannot be built; check the text cases one by one.
  for (const Case& c : cases) {
    // Column 12 in the first case is the closing quote of "c", before the broken array begins.
    auto t = json::from_str<forms::Strict>(c.in);
    ASSERT_FALSE(t) << c.name;
    EXPECT_EQ(t.error().to_string(), c.text_error) << c.name;
  }
  // The wording depends on the number of known fields: none and three are checked here, and the
  // cases above cover two, joined by "or".
  EXPECT_EQ(json::unknown_field_message("x", {}), "unknown field `x`, there are no fields");
  const std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(json::unknown_field_message("x", three), "unknown field `x`, expected one of `a`, `b`, `c`");
}

// Nesting: a tagged variant's body is read whole, so the values of its skipped
// keys count against the limit of 128 levels; elsewhere skipped values do not.
TEST(JsonRecordForms, SkippedValuesInsideTaggedVariantsCountAgainstTheNestingLimit) {
  auto doc = [](int skipped_levels) {
    // Levels: the Holder object, the parts array, the variant object, then the
    // skipped value; the error stands at the bracket that is one level too deep.
    return R"({"parts":[{"kind":"note","text":"t","x":)" + std::string(skipped_levels, '[') +
           std::string(skipped_levels, ']') + "}]}";
  };
  // The three outer levels and 124 brackets make 127, which fits. One more bracket makes 128 and
  // is refused. The text before the brackets is 40 characters long, so the 125th bracket stands at
  // column 165.
  auto fits = json::from_str<forms::Holder>(doc(124));
  ASSERT_TRUE(fits) << fits.error().to_string();
  auto deep = json::from_str<forms::Holder>(doc(125));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 165");
  // An empty container counts as a level too.
  auto empty_obj = json::from_str<forms::Holder>(R"({"parts":[{"kind":"note","text":"t","x":)" +
                                                 std::string(124, '[') + "{}" + std::string(124, ']') + "}]}");
  // The 124 arrays fit by themselves; the empty object inside them is the level that goes over.
  ASSERT_FALSE(empty_obj);
  EXPECT_EQ(empty_obj.error().message, "recursion limit exceeded");
  // The tag search walks the same values first and counts them the same way.
  auto before_tag = json::from_str<forms::Holder>(R"({"parts":[{"x":)" + std::string(125, '[') +
                                                  std::string(125, ']') + R"(,"kind":"note","text":"t"}]}")");
  ASSERT_FALSE(before_tag);
  EXPECT_EQ(before_tag.error().message, "recursion limit exceeded");
  // Outside a tagged variant a skipped value may nest deeper; the budget is whole again afterwards.
  auto plain = json::from_str<forms::Note>(R"({"text":"t","x":)" + std::string(300, '[') + std::string(300, ']') + "}");
  ASSERT_TRUE(plain) << plain.error().to_string();
  // The outer array adds a level, so each document reaches 1 + 3 + 123 = 127. The second one fits
  // only if the first gave its levels back.
  auto twice = json::from_str<std::vector<forms::Holder>>("[" + doc(123) + "," + doc(123) + "]");
  ASSERT_TRUE(twice) << twice.error().to_string();
}

// Readers of text that may hold secrets name what they found without its content.
TEST(JsonRecordForms, HiddenValuesNameOnlyTheKind) {
  struct Row {
    const char* in;
    const char* shown;
    const char* hidden;
  };
  // Strings and numbers lose their content when hidden, but a boolean is still shown. Rows without
  // the required "a" still report the bad value, because that error ends the read before missing
  // fields are looked for.
  const Row rows[] = {
      {R"({"b":"s3cret"})", "invalid type: string \"s3cret\", expected i32 at line 1 column 13",
       "invalid type: string, expected i32 at line 1 column 13"},
      {R"({"b":4.25})", "invalid type: floating point `4.25`, expected i32 at line 1 column 9",
       "invalid type: floating point, expected i32 at line 1 column 9"},
      {R"({"b":99999999999})", "invalid value: integer `99999999999`, expected i32 at line 1 column 16",
       "invalid value: integer, expected i32 at line 1 column 16"},
      {R"({"a":-7})", "invalid type: integer `-7`, expected a string at line 1 column 7",
       "invalid type: integer, expected a string at line 1 column 7"},
      {R"({"a":true})", "invalid type: boolean `true`, expected a string at line 1 column 9",
       "invalid type: boolean `true`, expected a string at line 1 column 9"},
  };
  for (const Row& row : rows) {
    for (bool hide : {false, true}) {
      // Each run needs a new reader, since the reader keeps the error, and the hide flag must be
      // set before the read that builds the message.
      json::Reader r(row.in);
      r.set_hide_values(hide);
      forms::Strict out;
      ASSERT_FALSE(json::Codec<forms::Strict>::read(r, out)) << row.in;
      EXPECT_EQ(r.error().to_string(), hide ? row.hidden : row.shown) << row.in;
    }
  }
}

}  // namespace
