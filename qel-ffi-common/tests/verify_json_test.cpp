#include <gtest/gtest.h>

#include <string>

#include "qel/base/json.hpp"
#include "qel/ffi_common/verify.hpp"

namespace qel::ffi_common {
namespace {

const std::string kToolProposal =
    R"({"id":"p1","actions":[{"id":"a1","type":"tool_call","tool":"search","parameters":{"q":"x"}}]})";
const std::string kWriteProposal =
    R"({"id":"p2","actions":[{"id":"w1","type":"state_write","parameters":{"key":"k","value":1}}]})";

std::vector<std::string> keys_of(const std::string& text) {
  auto v = json::parse(text);
  std::vector<std::string> out;
  if (v && v->is_object()) {
    for (const auto& [k, _] : *v->get_object()) out.push_back(k);
  }
  return out;
}

TEST(VerifyJson, WritesTheFiveKeysInByteOrder) {
  auto out = verify_json(kToolProposal, std::nullopt, std::nullopt, kDefaultMaxActions);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(keys_of(*out),
            (std::vector<std::string>{"conflicts", "execution_levels", "issues", "simulated_state", "valid"}));
  EXPECT_EQ(out->find(' '), std::string::npos);
  EXPECT_EQ(out->find('\n'), std::string::npos);
}

TEST(VerifyJson, ToolNamesAbsentCheckNothingEmptyReportEveryTool) {
  auto none = json::parse(*verify_json(kToolProposal, std::nullopt, std::nullopt, 30));
  EXPECT_TRUE((*none)["issues"].get_array()->empty());
  EXPECT_EQ((*none)["valid"], json::Value(true));

  auto empty = json::parse(*verify_json(kToolProposal, std::nullopt, std::vector<std::string>{}, 30));
  const json::Array& issues = *(*empty)["issues"].get_array();
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0]["action_id"], json::Value("a1"));
  EXPECT_EQ(issues[0]["severity"], json::Value("error"));
  EXPECT_EQ(keys_of(json::to_string(issues[0])), (std::vector<std::string>{"action_id", "message", "severity"}));
  EXPECT_EQ((*empty)["valid"], json::Value(false));

  auto listed = json::parse(*verify_json(kToolProposal, std::nullopt, std::vector<std::string>{"search", "search"}, 30));
  EXPECT_TRUE((*listed)["issues"].get_array()->empty());
}

TEST(VerifyJson, InitialStateKeysComeOutSorted) {
  auto out = verify_json(kToolProposal, std::string_view(R"({"b":2,"a":1})"), std::nullopt, 30);
  ASSERT_TRUE(out);
  EXPECT_NE(out->find(R"("simulated_state":{"a":1,"b":2})"), std::string::npos) << *out;
}

struct ErrorCase {
  const char* name;
  std::string proposal;
  std::optional<std::string> state;
  std::string prefix;
  friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }
};

class VerifyJsonErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(VerifyJsonErrors, GivesTheFirstFault) {
  const ErrorCase& c = GetParam();
  std::optional<std::string_view> state;
  if (c.state) state = *c.state;
  auto v = verify_json(c.proposal, state, std::nullopt, 30);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().rfind(c.prefix, 0), 0u) << v.error();
  auto s = simulate_json(c.proposal, state);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), v.error());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyJsonErrors,
    testing::Values(ErrorCase{"NotJson", "nope", std::nullopt, "invalid proposal JSON: "},
                    ErrorCase{"BadProposalAndBadState", "{}", std::string("[1]"),
                              "invalid proposal JSON: missing field `actions`"},
                    ErrorCase{"StateArray", kToolProposal, std::string("[1]"), "invalid state JSON: "},
                    ErrorCase{"StateNotJson", kToolProposal, std::string("{"), "invalid state JSON: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimulateJson, AppliesTheWrites) {
  auto out = simulate_json(kWriteProposal, std::string_view(R"({"z":true})"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, R"({"k":1,"z":true})");
}

TEST(OptimizeJson, KeepsTheProposalFieldsInRecordOrder) {
  auto out = optimize_json(kWriteProposal);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->rfind(R"({"id":"p2","source":"unknown","actions":[)", 0), 0u) << *out;
  EXPECT_FALSE(optimize_json("[").has_value());
}

TEST(EquivalentJson, SelfIsEquivalentAndErrorsNameTheArgument) {
  EXPECT_EQ(equivalent_json(kWriteProposal, kWriteProposal), true);
  EXPECT_EQ(equivalent_json(kWriteProposal, kToolProposal), false);
  auto both_bad = equivalent_json("x", "y");
  ASSERT_FALSE(both_bad);
  EXPECT_EQ(both_bad.error().rfind("invalid proposal1 JSON: ", 0), 0u);
  auto second_bad = equivalent_json(kWriteProposal, "y");
  ASSERT_FALSE(second_bad);
  EXPECT_EQ(second_bad.error().rfind("invalid proposal2 JSON: ", 0), 0u);
}

}  // namespace
}  // namespace qel::ffi_common
