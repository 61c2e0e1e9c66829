// The JSON layer against the earlier implementation kept in json_reference/
// (std::map objects, the original reader and writers): the same texts read
// to the same documents or the same errors, and the same documents write the
// same bytes. The fuzz target json_diff_fuzz does this on mutated input.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "json_reference/json_ref.hpp"
#include "qel/base/json.hpp"
#include "qel/base/json_record.hpp"

namespace json = qel::json;
namespace ref = qel::json_ref;

namespace {

void expect_same(const std::string& text) {
  auto v = json::parse(text);
  auto r = ref::parse(text);
  ASSERT_EQ(v.has_value(), r.has_value()) << text;
  auto f = json::from_str<json::Value>(text);
  ASSERT_EQ(f.has_value(), v.has_value()) << text;
  if (!v) {
    EXPECT_EQ(v.error().to_string(), r.error().to_string()) << text;
    EXPECT_EQ(f.error().to_string(), r.error().to_string()) << text;
    return;
  }
  EXPECT_EQ(json::to_string(*v), ref::to_string(*r)) << text;
  EXPECT_EQ(json::to_string_pretty(*v), ref::to_string_pretty(*r)) << text;
  EXPECT_EQ(*f, *v) << text;
}

TEST(JsonReference, TextsReadAndWriteAlike) {
  const char* cases[] = {
      // Objects: order, duplicates (the last value stays), nesting, empties.
      R"({"b":1,"a":2,"c":3})", R"({"a":1,"a":2})", R"({"b":1,"a":2,"b":3,"a":4,"c":5,"a":6})",
      R"({"z":{"y":{"x":[]}},"a":{}})", R"({"":1,"\u0000":2," ":3})", R"({"é":1,"e":2,"f":3,"~":4})",
      R"({"k1":1,"k10":2,"k2":3,"k":4})",
      // Numbers at the edges of each representation.
      "[0,-0,1,-1,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]",
      "[0.1,1.5,12.75,1e22,1e23,9007199254740993,9007199254740993.0,4.9e-324,2.2250738585072014e-308]",
      "[1e-400,-1e-400,0e999,1e400,123456789012345678901234567890,0.30000000000000004,1.7976931348623157e308]",
      "[1E+2,1e-2,-0.0,-0e5,100.0,1e15,1e16,1.5e16,123456789012345.6,0.000123,1e-5,1e-7]",
      "[0.10000000149011612,3.4028234663852886e38,2.5e-3,5e-324,1e308,17976931348623157e292]",
      "1.0000000000000000000000000000001", "-1e-99999999999", "1e99999999999",
      // Strings and escapes.
      R"(["a\"\\\/\b\f\n\r\t","\u00e9\u20AC\ud83d\ude00","\u0000\u001f","plain"])",
      "\"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"", "\"0123456789abcdef0123456789abcdef\\n0123456789\"",
      // Errors of every kind, at various places.
      "", " ", "[1,]", "{\"a\":1,}", "[1 2]", "{\"a\" 1}", "{1:2}", "[", "{", "\"abc", "\"a\\x\"",
      "\"\\ud800x\"", "\"\\udc00\"", "\"a\nb\"", "\"\xff\"", "\"\xc3\"", "\"\xed\xa0\x80\"", "01", "-", "1.", "1e",
      "1ex", "nul", "tru", "falsy", "[1]x", "{\"a\":[1,{\"b\":}]}", "{\"a\":1 \"b\":2}", "[\n  1,\n  ]",
      "{\"a\":1,\"a\":}", "[\"0123456789abcdef0123456789\x01\"]", "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,x]",
  };
  for (const char* c : cases) expect_same(c);
  auto nest = [](int n, char open, const char* close) {
    std::string s;
    for (int i = 0; i < n; ++i) s += open == '{' ? "{\"a\":" : "[";
    s += "1";
    for (int i = 0; i < n; ++i) s += close;
    return s;
  };
  for (int n : {126, 127, 128, 200}) {
    expect_same(nest(n, '[', "]"));
    expect_same(nest(n, '{', "}"));
  }
}

// Random documents (shuffled keys, duplicates, all number kinds, escapes),
// then the same documents cut short at random places.
std::string random_doc(std::mt19937_64& rng, int depth) {
  auto pick = [&](uint64_t n) { return rng() % n; };
  switch (depth > 3 ? pick(6) : pick(8)) {
    case 0: return "null";
    case 1: return pick(2) ? "true" : "false";
    case 2: return std::to_string(static_cast<int64_t>(rng()) >> pick(64));
    case 3: {
      static const char* nums[] = {"0.5", "12.75", "-3.25e-7", "1e300", "6.02214076e23", "0.1", "1e-320", "-0"};
      std::uniform_real_distribution<double> d(-1e6, 1e6);
      if (pick(2)) return nums[pick(8)];
      return json::to_string(json::Value(d(rng)));
    }
    case 4: {
      static const char* strs[] = {"\"\"", "\"x\"", "\"line\\nbreak\"", "\"\\u00e9t\xc3\xa9\"", "\"tab\\there and \\\"q\\\"\"",
                                   "\"a fairly long string that goes past sixteen bytes\"", "\"\\ud83d\\ude00\""};
      return strs[pick(7)];
    }
    case 5:
    case 6: {
      std::string s = "[";
      const int n = static_cast<int>(pick(6));
      for (int i = 0; i < n; ++i) s += (i ? "," : "") + random_doc(rng, depth + 1);
      return s + "]";
    }
    default: {
      static const char* keys[] = {"a", "b", "id", "type", "parameters", "expected_effects", "state_dependencies", "", "é", "B"};
      std::string s = "{";
      const int n = static_cast<int>(pick(9));
      for (int i = 0; i < n; ++i) {
        s += (i ? "," : "") + std::string("\"") + keys[pick(10)] + "\":" + random_doc(rng, depth + 1);
      }
      return s + "}";
    }
  }
}

TEST(JsonReference, RandomDocumentsAndTheirPrefixes) {
  std::mt19937_64 rng(20261214);
  for (int i = 0; i < 3000; ++i) {
    const std::string doc = random_doc(rng, 0);
    expect_same(doc);
    expect_same(doc.substr(0, rng() % (doc.size() + 1)));
  }
}

// Long outermost arrays, where the writer sizes its buffer from the elements
// written so far: alike elements, a first element far larger than the rest
// (the estimate overshoots and the spare room is given back), elements that
// grow, an outermost object, and writing after text already in the string.
TEST(JsonReference, LongArraysWriteAlikeWhateverTheirElements) {
  const auto repeat = [](const std::string& first, int n, const auto& element) {
    std::string t = "[" + first;
    for (int i = 0; i < n; ++i) t += (t.size() > 1 ? "," : "") + element(i);
    return t + "]";
  };
  const std::string big = "\"" + std::string(300000, 'b') + "\"";
  const std::vector<std::string> texts = {
      repeat("", 20000, [](int i) { return R"({"a":)" + std::to_string(i) + R"(,"b":[1.5,-2.25e-9]})"; }),
      repeat(big, 20000, [](int i) { return std::to_string(i % 7); }),
      repeat("[" + big + ",[1,2]]", 3000, [](int i) { return std::to_string(i); }),
      repeat("", 3000, [](int i) { return "\"" + std::string(static_cast<size_t>(i), 'g') + "\""; }),
      R"({"k":)" + repeat("", 20000, [](int i) { return std::to_string(i) + ".5"; }) + "}",
  };
  for (const std::string& text : texts) {
    expect_same(text);
    const auto v = json::parse(text);
    ASSERT_TRUE(v.has_value());
    const std::string plain = json::to_string(*v);
    EXPECT_LE(plain.capacity(), 2 * plain.size() + 65536);
    std::string after = "prefix:";
    json::write(after, *v);
    EXPECT_EQ(after, "prefix:" + plain);
    EXPECT_LE(after.capacity(), 2 * after.size() + 65536);
  }
}

// Numbers written alike and read back to the same bits: edge cases of the
// shortest-digits printer and the reader (subnormals, 2^53 +- 1, ties like
// 1e23, -0.0, 16/17-digit boundaries, long mantissas, huge exponents), then
// random bit patterns over the whole range, values that came from floats, and
// integers of every digit count.
TEST(JsonReference, NumbersWriteAlikeAndReadBack) {
  std::vector<double> ds = {0.0, -0.0, 5e-324, -5e-324, 1e-323, 2.2250738585072009e-308, 2.2250738585072014e-308,
                            1.7976931348623157e308, 9007199254740991.0, 9007199254740992.0, 9007199254740994.0,
                            1e23, 8.41e21, 5e22, 1e22, 1e21, 123456789012345680.0, 1e15, 999999999999999.9,
                            9999999999999998.0, 1e16, 0.1, 0.2, 0.3, 0.30000000000000004, 1.0 / 3, 2.0 / 3,
                            4.35, 0.000001, 0.0000012345, 1e-5, 1e-7, 123.456, 1765720399.25, 12.75, 0.5,
                            2.9802322387695312e-8, 4.940656458412465e-324, 1.2345678901234567e-300, 6.02214076e23,
                            1.9999999999999998, 0.9999999999999999, 100.0, 1e100, 1e-100};
  std::mt19937_64 rng(42);
  for (int i = 0; i < 200000; ++i) {
    const uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) ds.push_back(d);
    ds.push_back(static_cast<double>(static_cast<float>(static_cast<double>(rng() >> 11) * 0x1.0p-53 * 2 - 1)));
    ds.push_back(static_cast<double>(rng() % 10000000) / 1000);
  }
  for (double d : ds) {
    const std::string got = json::to_string(json::Value(d));
    ASSERT_EQ(got, ref::to_string(ref::Value(d))) << got;
    auto back = json::parse(got);
    ASSERT_TRUE(back.has_value() && back->is_float()) << got;
    const double r = *back->get_f64();
    ASSERT_EQ(std::bit_cast<uint64_t>(r), std::bit_cast<uint64_t>(d)) << got;
  }
  for (int digits = 1; digits <= 20; ++digits) {
    for (int i = 0; i < 2000; ++i) {
      uint64_t lo = 1;
      for (int k = 1; k < digits; ++k) lo *= 10;
      const uint64_t span = digits == 20 ? UINT64_MAX - lo : lo * 9;
      const uint64_t u = i == 0 ? lo : i == 1 ? lo + span - 1 + (digits == 20) : lo + rng() % span;
      EXPECT_EQ(json::to_string(json::Value(u)), std::to_string(u));
      const int64_t s = -static_cast<int64_t>(u >> 1);
      EXPECT_EQ(json::to_string(json::Value(s)), std::to_string(s));
    }
  }
}

// Objects of a few shapes again and again, as records come: the same keys in
// the same and in other orders, keys alike in their first eight bytes,
// escaped keys, keys given twice, and objects that end the text.
TEST(JsonReference, ObjectsOfRecurringShapesReadAlike) {
  const std::vector<std::string> pool = {
      "a", "b", "id", "kind", "timestamp", "timestamp_ms", "timestamps", "expected_effects", "expected_effectz",
      "\\u0061", "t\\u0069mestamp", "", "zz", "A", "\xc3\xa9", "abcdefgh", "abcdefg", "abcdefghi", "abcdefgh\\u0000",
  };
  std::mt19937_64 rng(5);
  std::vector<std::vector<std::string>> shapes;
  for (int i = 0; i < 12; ++i) {
    std::vector<std::string> keys;
    const size_t n = 1 + rng() % 10;
    for (size_t k = 0; k < n; ++k) keys.push_back(pool[rng() % pool.size()]);
    shapes.push_back(keys);
  }
  // A few shapes beyond the remembered size.
  for (int i = 0; i < 2; ++i) {
    std::vector<std::string> keys;
    for (size_t k = 0; k < 30; ++k) keys.push_back(pool[rng() % pool.size()] + std::to_string(rng() % 40));
    shapes.push_back(keys);
  }
  for (int doc = 0; doc < 300; ++doc) {
    std::string text = "[";
    const int objects = 1 + static_cast<int>(rng() % 30);
    for (int o = 0; o < objects; ++o) {
      std::vector<std::string> keys = shapes[rng() % shapes.size()];
      if (rng() % 4 == 0) std::shuffle(keys.begin(), keys.end(), rng);
      if (o) text += ",";
      text += "{";
      for (size_t k = 0; k < keys.size(); ++k) {
        if (k) text += ",";
        text += "\"" + keys[k] + "\":" + std::to_string(rng() % 100);
      }
      text += "}";
    }
    text += "]";
    expect_same(text);
    // The last object alone, ending the text.
    const size_t last = text.rfind('{');
    expect_same(text.substr(last, text.size() - 1 - last));
  }
}

// Decimal texts of every shape read to the same value as the reference reader
// (which takes each float from std::from_chars): up to 21 significant digits
// with the point anywhere, leading zeros after "0.", exponents from far below
// the subnormals to past the largest double, and exact ties between two
// neighbouring doubles (rounded to even) with the texts just above them.
TEST(JsonReference, DecimalTextsReadAlike) {
  std::mt19937_64 rng(11);
  std::vector<std::string> texts;
  const auto same = [](const std::string& t) {
    auto v = json::parse(t);
    auto r = ref::parse(t);
    ASSERT_EQ(v.has_value(), r.has_value()) << t;
    if (!v) {
      ASSERT_EQ(v.error().to_string(), r.error().to_string()) << t;
      return;
    }
    ASSERT_EQ(static_cast<int>(v->type()), static_cast<int>(r->type())) << t;
    if (v->is_float()) {
      ASSERT_EQ(std::bit_cast<uint64_t>(*v->get_f64()), std::bit_cast<uint64_t>(*r->get_f64())) << t;
    } else {
      ASSERT_EQ(v->get_u64(), r->get_u64()) << t;
      ASSERT_EQ(v->get_i64(), r->get_i64()) << t;
    }
  };
  for (int i = 0; i < 300000; ++i) {
    const int digits = 1 + static_cast<int>(rng() % 21);
    std::string m;
    for (int k = 0; k < digits; ++k) m.push_back(static_cast<char>('0' + rng() % 10));
    if (m[0] == '0') m[0] = '1';
    std::string t = rng() % 2 ? "-" : "";
    switch (rng() % 4) {
      case 0: t += m; break;  // an integer, or with an exponent below
      case 1: {
        const size_t point = 1 + rng() % m.size();
        t += m.substr(0, point) + "." + (point < m.size() ? m.substr(point) : "0");
        break;
      }
      case 2: t += "0." + std::string(rng() % 8, '0') + m; break;
      default: t += m.substr(0, 1) + "." + (m.size() > 1 ? m.substr(1) : "0"); break;
    }
    if (rng() % 3) {
      const int e = static_cast<int>(rng() % 700) - 360;
      t += (rng() % 2 ? "e" : "E") + std::string(e >= 0 && rng() % 2 ? "+" : "") + std::to_string(e);
    }
    same(t);
  }
  // m * 10^q exactly halfway between two doubles: m * 5^q odd with 54
  // significant bits for q >= 0; t / 2^-q with t odd of 54 bits for q < 0.
  for (int q = -4; q <= 23; ++q) {
    uint64_t p5 = 1;
    for (int k = 0; k < (q < 0 ? -q : q); ++k) p5 *= 5;
    for (int i = 0; i < 2000; ++i) {
      const uint64_t t = ((uint64_t{1} << 53) + rng() % (uint64_t{1} << 53)) | 1;
      uint64_t m;
      if (q >= 0) {
        const uint64_t lo = ((uint64_t{1} << 53) + p5 - 1) / p5, hi = ((uint64_t{1} << 54) - 1) / p5;
        m = (lo + rng() % (hi - lo + 1)) | 1;
        if (m > hi) m -= 2;
      } else {
        m = t * p5;
        if (m >= 10000000000000000000ull) continue;
      }
      const std::string digits = std::to_string(m);
      const std::string e = q == 0 ? "" : "e" + std::to_string(q);
      same(digits + e);
      same(digits + ".000000000000000000001" + e);
      same(std::to_string(m - 1) + e);
    }
  }
}

// The object's map operations do what std::map's do, in the same order.
TEST(JsonReference, ObjectActsAsSortedMap) {
  std::mt19937_64 rng(7);
  json::Object o;
  std::map<std::string, json::Value, std::less<>> m;
  const char* keys[] = {"a", "b", "c", "aa", "", "z", "B", "é", "k10", "k2"};
  for (int i = 0; i < 5000; ++i) {
    const std::string k = keys[rng() % 10];
    const int x = static_cast<int>(rng() % 100);
    switch (rng() % 7) {
      case 0: {
        auto a = o.insert({k, x});
        auto b = m.insert({k, x});
        EXPECT_EQ(a.second, b.second);
        EXPECT_EQ(a.first->first, b.first->first);
        break;
      }
      case 1: EXPECT_EQ(o.emplace(k, x).second, m.emplace(k, x).second); break;
      case 2: EXPECT_EQ(o.try_emplace(k, x).second, m.try_emplace(k, x).second); break;
      case 3: EXPECT_EQ(o.insert_or_assign(k, x).second, m.insert_or_assign(k, x).second); break;
      case 4: EXPECT_EQ(o.erase(k), m.erase(k)); break;
      case 5: o[k] = x, m[k] = x; break;
      default: {
        EXPECT_EQ(o.count(k), m.count(k));
        EXPECT_EQ(o.contains(k), m.contains(k));
        auto it = o.find(k);
        ASSERT_EQ(it == o.end(), m.find(k) == m.end());
        if (it != o.end()) {
          EXPECT_EQ(it->second, m.find(k)->second);
        }
      }
    }
    ASSERT_EQ(o.size(), m.size());
    size_t j = 0;
    for (const auto& [key, value] : m) {
      const auto& member = *(o.begin() + static_cast<ptrdiff_t>(j++));
      ASSERT_EQ(member.first, key);
      ASSERT_EQ(member.second, value);
    }
  }
  // Built from a list, a key given twice keeps its first value (as a map does);
  // read from text, its last.
  EXPECT_EQ(json::to_string(json::Object{{"b", 1}, {"a", 2}, {"b", 3}}), R"({"a":2,"b":1})");
  EXPECT_EQ(json::to_string(*json::parse(R"({"b":1,"a":2,"b":3})")), R"({"a":2,"b":3})");
  EXPECT_EQ(json::to_string(json::Object::from_unsorted({{"b", 1}, {"a", 2}, {"b", 3}})), R"({"a":2,"b":3})");
}

// A value moved into itself from one of its own members or elements.
TEST(JsonReference, AssignFromOwnPart) {
  json::Value v = *json::parse(R"({"a":{"b":[1,"two",{"c":null}]}})");
  v = std::move(*v.find("a"));
  EXPECT_EQ(json::to_string(v), R"({"b":[1,"two",{"c":null}]})");
  v = v["b"];
  EXPECT_EQ(json::to_string(v), R"([1,"two",{"c":null}])");
  v = std::move((*v.get_array())[2]);
  EXPECT_EQ(json::to_string(v), R"({"c":null})");
}

}  // namespace
