/*
 * Reads JSON texts into agent outcomes, writes them back and compares the values, the exact output
 * text and the error messages. One builder assembles a valid outcome from raw JSON fragments, so a
 * test can swap a single part and leave the rest intact. The round trip and extra-key tests use it
 * directly, while the parameterised error suite pairs each broken text with the message the parser
 * must return.
 */
#include <gtest/gtest.h>

#include <string>

#include "qel/ir/outcome.hpp"

namespace ir = qel::ir;
namespace json = qel::json;

namespace {

const char* kMetrics =
    R"({"turns":2,"tool_calls":3,"duration_ms":12,"retries":0,"actions_succeeded":4,"actions_failed":1})";

// The arguments are pasted in as raw JSON, so a string status must bring its own quotes:
// R"("done")" gives "status":"done". The timestamp has a +01:00 offset and a last digit in the
// nanoseconds, so that lost precision or a skipped conversion shows up.
std::string outcome_with(const std::string& status, const std::string& metrics = kMetrics,
                         const std::string& evidence = R"([{"kind":"tool_result","description":"ran"}])") {
  return R"({"status":)" + status + R"(,"summary":"done it","evidence":)" + evidence + R"(,"metrics":)" + metrics +
         R"(,"timestamp":"2026-05-06T07:08:09.000000001+01:00"})";
}

TEST(AgentOutcome, ReadsAndWritesEveryField) {
  auto o = ir::parse_agent_outcome(outcome_with(R"("partial_success")"));
  ASSERT_TRUE(o) << o.error().to_string();
  EXPECT_EQ(o->status, ir::OutcomeStatus::partial_success);
  ASSERT_EQ(o->evidence.size(), 1u);
  EXPECT_FALSE(o->evidence[0].data);
  EXPECT_EQ(o->metrics.duration_ms, 12.0);
  // The output is a normal form, not a copy of the input: the absent data appears as null, the
  // integer 12 becomes 12.0, and 07:08:09 at +01:00 becomes 06:08:09Z with all nine fraction
  // digits kept.
  const std::string text = ir::agent_outcome_to_json(*o);
  EXPECT_EQ(text,
            R"({"status":"partial_success","summary":"done it","evidence":[{"kind":"tool_result","description":"ran",)"
            R"("data":null}],"metrics":{"turns":2,"tool_calls":3,"duration_ms":12.0,"retries":0,)"
            R"("actions_succeeded":4,"actions_failed":1},"timestamp":"2026-05-06T06:08:09.000000001Z"})");
  // Reading the normal form back must give an equal value, although its text differs from the
  // first input.
  auto back = ir::parse_agent_outcome(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *o);
}

TEST(AgentOutcome, EvidenceDataNullAndAbsentAreTheSame) {
  auto a = json::from_str<ir::Evidence>(R"({"kind":"evaluator","description":"d","data":null})");
  auto b = json::from_str<ir::Evidence>(R"({"description":"d","kind":"evaluator"})");
  // A record can also be read from an array, with its fields by position: kind, description, data.
  auto c = json::from_str<ir::Evidence>(R"(["state_change","d",{"x":1}])");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*c->data, json::Value(json::Object{{"x", 1}}));
}

// JSON has no infinity, so the writer puts null. The reader refuses null for this field (see
// DurationNull), so such a record does not survive a round trip.
TEST(AgentOutcome, NonFiniteDurationWritesNull) {
  ir::OutcomeMetrics m;
  m.duration_ms = std::numeric_limits<double>::infinity();
  EXPECT_EQ(json::to_string(m),
            R"({"turns":0,"tool_calls":0,"duration_ms":null,"retries":0,"actions_succeeded":0,"actions_failed":0})");
}

struct ErrorCase {
  const char* name;
  // Owned, since most case texts are built at run time; the name and message point at literals.
  std::string text;
  const char* message;  // without the position
};

class AgentOutcomeError : public testing::TestWithParam<ErrorCase> {};

TEST_P(AgentOutcomeError, NamesTheProblem) {
  auto o = ir::parse_agent_outcome(GetParam().text);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message, GetParam().message);
}

// Starts from an outcome that parses and removes one top-level key, so the missing field is the
// sole error and the message can be predicted.
std::string without(const std::string& key) {
  auto v = *json::parse(outcome_with(R"("success")"));
  v.get_object()->erase(key);
  return json::to_string(v);
}

// A bad value is reported before absent fields: {"turns":-1} lacks five fields, yet the error is
// about -1. Among absent fields the first in declaration order is named, so {"turns":1} yields
// `tool_calls`. TurnsTooLarge is 2^32, one above the u32 maximum. EmptyMetricsInArrayForm also
// lacks its timestamp, but the empty metrics object is reached first and fails on `turns`.
INSTANTIATE_TEST_SUITE_P(
    Cases, AgentOutcomeError,
    testing::Values(
        ErrorCase{"NoStatus", without("status"), "missing field `status`"},
        ErrorCase{"NoSummary", without("summary"), "missing field `summary`"},
        ErrorCase{"NoEvidence", without("evidence"), "missing field `evidence`"},
        ErrorCase{"NoMetrics", without("metrics"), "missing field `metrics`"},
        ErrorCase{"NoTimestamp", without("timestamp"), "missing field `timestamp`"},
        ErrorCase{"StatusCapitalised", outcome_with(R"("Success")"),
                  "unknown variant `Success`, expected one of `success`, `partial_success`, `give_up`, `timeout`, "
                  "`failure`, `done`"},
        ErrorCase{"StatusHyphen", outcome_with(R"("give-up")"),
                  "unknown variant `give-up`, expected one of `success`, `partial_success`, `give_up`, `timeout`, "
                  "`failure`, `done`"},
        ErrorCase{"TurnsNegative", outcome_with(R"("done")", R"({"turns":-1})"),
                  "invalid value: integer `-1`, expected u32"},
        ErrorCase{"TurnsFraction", outcome_with(R"("done")", R"({"turns":2.5})"),
                  "invalid type: floating point `2.5`, expected u32"},
        ErrorCase{"TurnsTooLarge", outcome_with(R"("done")", R"({"turns":4294967296})"),
                  "invalid value: integer `4294967296`, expected u32"},
        ErrorCase{"DurationNull", outcome_with(R"("done")", R"({"duration_ms":null})"),
                  "invalid type: null, expected f64"},
        ErrorCase{"MetricsMissingField", outcome_with(R"("done")", R"({"turns":1})"), "missing field `tool_calls`"},
        ErrorCase{"MetricsFiveElements", outcome_with(R"("done")", "[1,2,3.0,4,5]"),
                  "invalid length 5, expected struct OutcomeMetrics with 6 elements"},
        ErrorCase{"EvidenceTwoElements", outcome_with(R"("done")", kMetrics, R"([["evaluator","d"]])"),
                  "invalid length 2, expected struct Evidence with 3 elements"},
        ErrorCase{"EvidenceNoDescription", outcome_with(R"("done")", kMetrics, R"([{"kind":"evaluator"}])"),
                  "missing field `description`"},
        ErrorCase{"EmptyMetricsInArrayForm", R"(["done","s",[],{}])",
                  "missing field `turns`"},
        ErrorCase{"OutcomeArrayTooShort", R"(["done","s",[]])",
                  "invalid length 3, expected struct AgentOutcome with 5 elements"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AgentOutcome, ExtraKeysAreSkipped) {
  std::string text = outcome_with(R"("timeout")");
  // Position 1 is just after the opening brace, and the fragment ends with a comma, so the text
  // stays valid JSON. The nested value makes the reader skip a whole subtree, not just one token.
  text.insert(1, R"("extra":{"k":[1]},)");
  EXPECT_TRUE(ir::parse_agent_outcome(text));
}

}  // namespace
