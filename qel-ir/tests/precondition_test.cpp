/*
 * Checks how a single precondition is evaluated against a key-value state: an empty result means
 * it holds, otherwise the result is the exact explanation. Each table row gives a stored value, an
 * operator and an operand, and runs through a view that counts lookups. That way the suite pins
 * the cost of an evaluation along with its outcome. A separate test covers quoting in the
 * messages.
 */
#include <gtest/gtest.h>

#include <string>

#include "qel/base/json.hpp"
#include "qel/ir/precondition.hpp"

namespace ir = qel::ir;
namespace json = qel::json;

namespace {

// Dereferenced without a check, so the case texts must be valid JSON.
json::Value js(const char* text) { return *json::parse(text); }

// A view that counts its queries, over a fixed state.
class CountingView final : public ir::StateView {
 public:
  explicit CountingView(const ir::State& s) : inner_(s) {}
  std::optional<json::Value> get(std::string_view key) const override {
    ++queries;
    return inner_.get(key);
  }
  bool contains(std::string_view key) const override {
    ++queries;
    return inner_.contains(key);
  }
  // Mutable because both overridden lookups are const yet have to count.
  mutable int queries = 0;

 private:
  ir::MapStateView inner_;
};

struct Case {
  const char* name;
  const char* stored;  // JSON text of the value under "k", or nullptr for no value
  const char* op;
  const char* operand;  // JSON text
  const char* failure;  // nullptr when it holds
};

class PreconditionEval : public testing::TestWithParam<Case> {};

TEST_P(PreconditionEval, HoldsOrExplains) {
  const Case& c = GetParam();
  // The unrelated entry keeps the state from being empty, so a missing "k" is tested as a failed
  // lookup among other keys.
  ir::State state{{"other", 1}};
  // The text "null" stores a JSON null, which counts as present; a null pointer leaves the key
  // out. ExistsOnNull therefore holds while ExistsMissing fails.
  if (c.stored) state["k"] = js(c.stored);
  ir::Precondition pre{"k", c.op, js(c.operand), "ignored"};
  CountingView view(state);
  const auto got = ir::evaluate_precondition(pre, view);
  // Exactly one lookup, whichever operator is used and whether or not it holds; asking contains
  // first and then get would count 2.
  EXPECT_EQ(view.queries, 1);
  if (c.failure) {
    ASSERT_TRUE(got) << "holds, expected: " << c.failure;
    EXPECT_EQ(*got, c.failure);
  } else {
    EXPECT_FALSE(got) << *got;
  }
}

// contains searches text, and values that are not strings take part as their JSON text, so 123
// contains 2. eq tells 5 from 5.0, while the ordering operators mix integers and floats but refuse
// anything that is not a number. In BeyondDoublePrecision the values are 2^53 + 1 and 2^53, which
// become equal as doubles, so gt fails although the message prints both exactly. A missing key is
// reported before an unknown operator.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreconditionEval,
    testing::Values(
        Case{"ExistsOnNull", "null", "exists", "null", nullptr},
        Case{"ExistsMissing", nullptr, "exists", "null", "key 'k' does not exist"},
        Case{"NotExistsOnNull", "null", "not_exists", "null", "key 'k' exists"},
        Case{"NotExistsMissing", nullptr, "not_exists", "null", nullptr},
        Case{"ContainsEmptyNeedle", "{\"a\":1}", "contains", "\"\"", nullptr},
        Case{"ContainsMissing", nullptr, "contains", "\"\"", "key 'k' has no value, cannot check contains"},
        Case{"ContainsInArrayText", "[\"a\",\"b\"]", "contains", "\"a\"", nullptr},
        Case{"ContainsDigitOfNumber", "123", "contains", "2", nullptr},
        Case{"ContainsCaseSensitive", "\"abc\"", "contains", "\"B\"", "key 'k' does not contain \"B\""},
        Case{"ContainsObjectOperand", "\"xyz\"", "contains", "{\"b\":[1],\"a\":\"q\"}",
             "key 'k' does not contain {\"a\":\"q\",\"b\":[1]}"},
        Case{"EqSame", "{\"b\":2,\"a\":[1,2.5]}", "eq", "{\"a\":[1,2.5],\"b\":2}", nullptr},
        Case{"EqIntVersusFloat", "5", "eq", "5.0", "'k' is 5, need 5.0"},
        Case{"EqStringVersusNumber", "\"5\"", "eq", "5", "'k' is \"5\", need 5"},
        Case{"EqNegative", "-3", "eq", "-3", nullptr},
        Case{"EqMissing", nullptr, "eq", "1", "key 'k' has no value"},
        Case{"NeqEqual", "[1]", "neq", "[1]", "'k' is [1], must not be"},
        Case{"NeqIntVersusFloat", "1", "neq", "1.0", nullptr},
        Case{"GteEqual", "3", "gte", "3", nullptr},
        Case{"GtEqual", "3", "gt", "3", "'k' is 3, need gt 3"},
        Case{"GtMixedKinds", "3.5", "gt", "3", nullptr},
        Case{"LtLess", "-1", "lt", "0.5", nullptr},
        Case{"LteGreater", "2", "lte", "1", "'k' is 2, need lte 1"},
        Case{"LtString", "\"a\"", "lt", "1", "cannot compare 'k': \"a\" lt 1"},
        Case{"GtNullOperand", "1", "gt", "null", "cannot compare 'k': 1 gt null"},
        Case{"GteBool", "true", "gte", "1", "cannot compare 'k': true gte 1"},
        Case{"LteArray", "1", "lte", "[1]", "cannot compare 'k': 1 lte [1]"},
        Case{"GtMissing", nullptr, "gt", "1", "key 'k' has no value"},
        Case{"BeyondDoublePrecision", "9007199254740993", "gt", "9007199254740992",
             "'k' is 9007199254740993, need gt 9007199254740992"},
        Case{"UpperCaseOperator", "1", "EQ", "1", "unknown operator 'EQ'"},
        Case{"UnknownOperatorOnMissingKey", nullptr, "EQ", "1", "key 'k' has no value"},
        Case{"RegexOperator", "\"a\"", "regex", "\"a\"", "unknown operator 'regex'"},
        Case{"OperatorWithSpace", "1", " eq", "1", "unknown operator ' eq'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PreconditionEval, KeysAndStringsAreWrittenRawAndEscapedRespectively) {
  ir::State state{{"we'ird\"key", "line\nbreak"}};
  ir::Precondition pre{"we'ird\"key", "eq", "x", ""};
  // The key goes into the message untouched, quotes included, whereas values are written as JSON:
  // the line feed becomes a backslash and an n, and x gains quotes.
  EXPECT_EQ(*ir::evaluate_precondition(pre, ir::MapStateView(state)),
            "'we'ird\"key' is \"line\\nbreak\", need \"x\"");
}

}  // namespace
