/*
 * Pins the JSON writer, the document value and the parser to exact text, types and error
 * positions. The writer tests compare printed strings, from single numbers up to whole documents.
 * The parser tests hand text to json::parse and check either the resulting Value or the message
 * with its line and column. The closing round trip joins both halves by printing what was parsed.
 * The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "qel/base/json.hpp"

namespace json = qel::json;

namespace {

// The number writers put their text into a string passed to them, so these helpers start with an
// empty one and return the text of a single number.
std::string f64(double d) {
  std::string s;
  json::write_f64(s, d);
  return s;
}
std::string f32(float f) {
  std::string s;
  json::write_f32(s, f);
  return s;
}

// Plain digits give way to an exponent at both ends: 1e15 is still written out while 1e16 is not,
// and 1e-5 is written out while 1e-7 is not. Plain whole numbers keep ".0" because the parser
// reads "1" as an integer, and an integer Value does not equal a float one. With an exponent the
// ".0" is dropped, so 3.0e21 gives "3e21".
TEST(JsonWrite, FloatLayout) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {123456789012345.6, "123456789012345.6"},
      {1e-5, "0.00001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {0.000123, "0.000123"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {3.0e21, "3e21"},
      {100.0, "100.0"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  // Comparing text tells -0.0 from 0.0, which == on doubles would not.
  for (const auto& c : cases) EXPECT_EQ(f64(c.in), c.out) << c.out;
}

// JSON has no literal for infinity or NaN. A Value built from NaN is null from construction on, so
// the loss happens before anything is printed.
TEST(JsonWrite, NonFiniteIsNull) {
  EXPECT_EQ(f64(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(f64(std::nan("")), "null");
  EXPECT_TRUE(json::Value(std::nan("")).is_null());
}

// The digits are the shortest for a float, so 0.1f prints as "0.1". The switch to an exponent
// comes earlier than for doubles: 1e14f already uses one, while the double 1e15 is written out.
TEST(JsonWrite, F32AtItsOwnWidthAndWidened) {
  EXPECT_EQ(f32(0.1f), "0.1");
  EXPECT_EQ(f32(1.0f), "1.0");
  EXPECT_EQ(f32(0.5f), "0.5");
  EXPECT_EQ(f32(1e10f), "10000000000.0");
  EXPECT_EQ(f32(1e14f), "1e14");
  EXPECT_EQ(f32(1e-6f), "0.000001");
  EXPECT_EQ(f32(1e-7f), "1e-7");
  // An f32 placed in a document value is widened to f64 digits.
  EXPECT_EQ(json::to_string(json::Value(0.1f)), "0.10000000149011612");
}

TEST(JsonWrite, Escaping) {
  struct Case {
    // A std::string because one case starts with a zero byte: it needs its explicit length of 4,
    // and a C string would end at once.
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json::quote(c.in), c.out);
}

// Keys are ordered by byte value, so "B" (0x42) comes before "a" (0x61) whatever the insertion
// order. The pretty form indents by two spaces but keeps empty containers as {} and [] on one
// line.
TEST(JsonWrite, SortedKeysCompactAndPretty) {
  json::Value v = json::Object{{"b", 1}, {"a", json::Array{true, nullptr, "x"}}, {"c", json::Object{}},
                               {"d", json::Array{}}, {"B", -3}};
  EXPECT_EQ(json::to_string(v), R"({"B":-3,"a":[true,null,"x"],"b":1,"c":{},"d":[]})");
  EXPECT_EQ(json::to_string_pretty(v),
            "{\n  \"B\": -3,\n  \"a\": [\n    true,\n    null,\n    \"x\"\n  ],\n  \"b\": 1,\n  \"c\": {},\n  \"d\": []\n}");
}

// Integers and floats differ even at the same numeric value, while the C++ integer type a value
// was built from does not matter: 5 equals uint64_t 5. Key order is ignored in objects, but
// element order counts in arrays.
TEST(JsonValue, TypedEquality) {
  EXPECT_NE(json::Value(5), json::Value(5.0));
  EXPECT_EQ(json::Value(5), json::Value(uint64_t{5}));
  EXPECT_EQ(json::Value(int64_t{5}), json::Value(5u));
  EXPECT_NE(json::Value(-5), json::Value(-5.0));
  EXPECT_EQ(*json::parse(R"({"a":1,"b":[2]})"), *json::parse(R"({"b":[2],"a":1})"));
  EXPECT_NE(*json::parse("[1,2]"), *json::parse("[2,1]"));
  EXPECT_NE(json::Value("1"), json::Value(1));
  EXPECT_EQ(json::Value(nullptr), json::Value());
}

// A getter comes back empty when the value does not fit the requested type: UINT64_MAX is too
// large for get_i64, and 2.5 is not an integer. Looking up a missing key or an index past the end
// gives null instead of failing.
TEST(JsonValue, Accessors) {
  auto v = *json::parse(R"({"n":-3,"u":18446744073709551615,"f":2.5,"s":"x","a":[1]})");
  EXPECT_EQ(v["n"].get_i64(), -3);
  EXPECT_EQ(v["u"].get_u64(), UINT64_MAX);
  EXPECT_FALSE(v["u"].get_i64());
  EXPECT_EQ(v["f"].get_f64(), 2.5);
  EXPECT_FALSE(v["f"].get_i64());
  EXPECT_EQ(*v["s"].get_string(), "x");
  EXPECT_TRUE(v["missing"].is_null());
  EXPECT_EQ(v["a"][0].get_u64(), 1u);
  EXPECT_TRUE(v["a"][5].is_null());
  json::Value w;
  // set hands back the stored element, not the object, so push acts on the 1 under "k" and the
  // object around it survives.
  w.set("k", 1).push(2);  // set on null makes an object; push on a number replaces it
  EXPECT_EQ(json::to_string(w), R"({"k":[2]})");
}

// Integers within the int64 or uint64 range stay integers; one step past either end, such as
// 18446744073709551616 (2^64), becomes a double. "-0" is a double too, since an integer cannot
// hold the sign. An underflow such as 1e-400 gives 0.0, whereas an overflow is an error.
TEST(JsonParse, Numbers) {
  struct Case {
    const char* in;
    json::Value out;
  } cases[] = {
      {"0", json::Value(0)},
      {"-1", json::Value(-1)},
      {"18446744073709551615", json::Value(UINT64_MAX)},
      {"-9223372036854775808", json::Value(INT64_MIN)},
      {"18446744073709551616", json::Value(18446744073709551616.0)},
      {"-9223372036854775809", json::Value(-9223372036854775809.0)},
      {"-0", json::Value(-0.0)},
      {"1.0", json::Value(1.0)},
      {"1e2", json::Value(100.0)},
      {"1E+2", json::Value(100.0)},
      {"2.5e-3", json::Value(0.0025)},
      {"1e-400", json::Value(0.0)},
      {"0.1", json::Value(0.1)},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().to_string();
    EXPECT_EQ(*v, c.out) << c.in;
    EXPECT_EQ(v->type(), c.out.type()) << c.in;
  }
  // Equality of doubles cannot show the sign of zero, so it is checked through the printed text.
  EXPECT_EQ(json::to_string(*json::parse("-0")), "-0.0");
}

TEST(JsonParse, Strings) {
  EXPECT_EQ(*json::parse(R"("a\"\\\/\b\f\n\r\t")")->get_string(), "a\"\\/\b\f\n\r\t");
  EXPECT_EQ(*json::parse(R"("\u00e9\u20AC\ud83d\ude00")")->get_string(), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(*json::parse(R"("\u0000")")->get_string(), std::string(1, '\0'));
  EXPECT_EQ(*json::parse("\"h\xc3\xa9\"")->get_string(), "h\xc3\xa9");
}

TEST(JsonParse, DuplicateKeyKeepsLast) {
  EXPECT_EQ(json::to_string(*json::parse(R"({"a":1,"a":2})")), R"({"a":2})");
}

// Every syntax error with its text and position.
TEST(JsonParse, ErrorsWithPositions) {
  struct Case {
    std::string in;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"1 x", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"[\n  1,\n  ]", "trailing comma at line 3 column 3"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().to_string(), c.error) << c.in;
  }
}

// The 127th open bracket is accepted and the 128th refused, with the error at that bracket: column
// 128.
TEST(JsonParse, NestingLimit) {
  auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(json::parse(nest(127)));
  auto deep = json::parse(nest(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 128");
  // A million levels are refused without exhausting the stack.
  std::string huge(1000000, '[');
  // Neither this text nor the next is ever closed, so a parser that missed the limit would report
  // an EOF error instead.
  EXPECT_EQ(json::parse(huge).error().message, "recursion limit exceeded");
  std::string objs;
  for (int i = 0; i < 1000000; ++i) objs += "{\"a\":";
  EXPECT_EQ(json::parse(objs).error().message, "recursion limit exceeded");
}

// The texts are already in the writer's form, with sorted keys and no spaces, so printing must
// give back identical bytes. The numbers include both integer extremes and a negative zero.
TEST(JsonParse, RoundTripCanonical) {
  const char* texts[] = {
      R"({"a":[1,-2,3.5,"x",null,true,false],"b":{"c":{}},"d":[]})",
      R"([1e16,1e-7,0.1,-0.0,18446744073709551615,-9223372036854775808])",
      R"("\u0001\u001f\"\\\n")",
  };
  for (const char* t : texts) {
    auto v = json::parse(t);
    ASSERT_TRUE(v) << t;
    EXPECT_EQ(json::to_string(*v), t);
    // The pretty form differs in whitespace alone, so it must parse to an equal value.
    EXPECT_EQ(*json::parse(json::to_string_pretty(*v)), *v);
  }
}

}  // namespace
