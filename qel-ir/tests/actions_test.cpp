/*
 * Pins down how proposals, actions and preconditions are read from JSON and written back. The
 * reading tests go from the least text that is accepted, through its permitted variants, to a
 * table of refused texts with their exact messages and positions. Round trips tie reading to
 * writing: what was written must read back equal, identifiers and timestamp included. Generated
 * identifiers and default timestamps change from run to run, so the tests match their shape,
 * bracket them in time, set them by hand or compare only part of the output.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/ir/actions.hpp"

namespace ir = qel::ir;
namespace json = qel::json;

namespace {

// A generated identifier is twelve lower-case hex digits; the tests check this shape because the
// value itself cannot be foreseen.
bool is_fresh_id(const std::string& id) {
  if (id.size() != 12) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Wraps one action in the smallest proposal, so a test can state just the action. EXPECT_ is used
// because the ASSERT_ macros return without a value and do not compile in a function that returns
// one.
ir::Action read_action(const std::string& action_json) {
  auto p = ir::parse_proposal(R"({"actions":[)" + action_json + "]}");
  EXPECT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->actions.size(), 1u);
  return p->actions.at(0);
}

TEST(ProposalRead, OnlyActionsTakesEveryDefault) {
  // The clock is read on both sides of the call, so the default timestamp must fall between the
  // two: it is the time of reading.
  const auto before = qel::time::now();
  auto p = ir::parse_proposal(R"({"actions":[]})");
  const auto after = qel::time::now();
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_TRUE(is_fresh_id(p->id)) << p->id;
  EXPECT_EQ(p->source, "unknown");
  EXPECT_TRUE(p->actions.empty());
  EXPECT_LE(before, p->timestamp);
  EXPECT_LE(p->timestamp, after);
  EXPECT_TRUE(p->context.empty());
}

// `type` is the one key an action cannot do without, as the MissingType case below shows from the
// other side.
TEST(ProposalRead, OnlyTypeTakesEveryActionDefaultAndWritesTheFixedKeys) {
  ir::Action a = read_action(R"({"type":"tool_call"})");
  EXPECT_TRUE(is_fresh_id(a.id)) << a.id;
  EXPECT_EQ(a.type, ir::ActionType::tool_call);
  EXPECT_FALSE(a.tool);
  EXPECT_TRUE(a.parameters.empty());
  EXPECT_TRUE(a.preconditions.empty());
  EXPECT_TRUE(a.expected_effects.empty());
  EXPECT_TRUE(a.state_dependencies.empty());
  EXPECT_FALSE(a.idempotent);
  EXPECT_EQ(a.max_retries, 3u);
  EXPECT_EQ(a.failure_behavior, ir::FailureBehavior::abort);
  EXPECT_FALSE(a.timeout_ms);
  EXPECT_TRUE(a.metadata.empty());
  // The fresh identifier is replaced by a fixed one so that the whole text can be compared. `tool`
  // and `timeout_ms` are unset and do not appear in it, while empty maps and lists are still
  // written.
  a.id = "a1";
  EXPECT_EQ(json::to_string(a),
            R"({"id":"a1","type":"tool_call","parameters":{},"preconditions":[],"expected_effects":{},)"
            R"("state_dependencies":[],"idempotent":false,"max_retries":3,"failure_behavior":"abort","metadata":{}})");
}

TEST(ProposalRead, OnlyKeyTakesEveryPreconditionDefault) {
  ir::Action a = read_action(R"({"type":"assertion","preconditions":[{"key":"k"}]})");
  ASSERT_EQ(a.preconditions.size(), 1u);
  const ir::Precondition& pre = a.preconditions[0];
  EXPECT_EQ(pre.key, "k");
  EXPECT_EQ(pre.op, "eq");
  // A value left out reads as null, so this precondition asks for `k` to equal null.
  EXPECT_TRUE(pre.value.is_null());
  EXPECT_EQ(pre.description, "");
  // The member `op` goes by the key "operator" in JSON.
  EXPECT_EQ(json::to_string(pre), R"({"key":"k","operator":"eq","value":null,"description":""})");
}

// Sets fields away from their defaults, such as zero retries and a true `idempotent`, so that a
// field lost in writing or reading cannot be hidden by its default.
TEST(ProposalWrite, FullProposalGolden) {
  ir::ActionProposal p;
  p.id = "p1";
  p.source = "planner";
  // These seconds are the start of 2026 in UTC, and the 250,000,000 nanoseconds come out as
  // ".250".
  p.timestamp = qel::Timestamp::from_unix(1'767'225'600, 250'000'000);
  // Given as b, a but expected as a, b in the text: map keys are written in sorted order, not in
  // the order they were added.
  p.context = {{"b", 1}, {"a", json::Value(json::Array{true, nullptr})}};
  ir::Action a;
  a.id = "a1";
  a.type = ir::ActionType::state_write;
  a.tool = "kv";
  a.parameters = {{"key", "x"}, {"value", 2.5}};
  a.preconditions = {ir::Precondition{"y", "gt", 3, "y big"}};
  a.expected_effects = {{"x", 2.5}};
  a.state_dependencies = {"y"};
  a.idempotent = true;
  a.max_retries = 0;
  a.failure_behavior = ir::FailureBehavior::skip;
  a.timeout_ms = 1500;
  a.metadata = {{"why", "test \"quoted\""}};
  p.actions = {a};
  const std::string text = ir::proposal_to_json(p);
  EXPECT_EQ(text,
            R"({"id":"p1","source":"planner","actions":[{"id":"a1","type":"state_write","tool":"kv",)"
            R"("parameters":{"key":"x","value":2.5},"preconditions":[{"key":"y","operator":"gt","value":3,)"
            R"("description":"y big"}],"expected_effects":{"x":2.5},"state_dependencies":["y"],"idempotent":true,)"
            R"("max_retries":0,"failure_behavior":"skip","timeout_ms":1500,"metadata":{"why":"test \"quoted\""}}],)"
            R"("timestamp":"2026-01-01T00:00:00.250Z","context":{"a":[true,null],"b":1}})");
  auto back = ir::parse_proposal(text);
  ASSERT_TRUE(back) << back.error().to_string();
  // Compares whole records, so a field that the text left out or garbled would show up here as
  // well.
  EXPECT_EQ(*back, p);
}

TEST(ProposalRead, IdentifiersAreFreshPerReadingAndKeptOnRoundTrip) {
  // Two actions with the same text, so that identifiers can be compared within one reading as well
  // as between two. If they were derived from the text, they would all collide.
  const std::string text = R"({"actions":[{"type":"state_read"},{"type":"state_read"}]})";
  auto a = ir::parse_proposal(text);
  auto b = ir::parse_proposal(text);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id, b->id);
  EXPECT_NE(a->actions[0].id, b->actions[0].id);
  EXPECT_NE(a->actions[0].id, a->actions[1].id);
  // Once written, the identifiers are part of the text, so this reading has to keep them and not
  // make new ones.
  auto again = ir::parse_proposal(ir::proposal_to_json(*a));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *a);  // identifiers and timestamp to the nanosecond
}

// `given` is the timestamp put into the proposal, and `written` is the form expected after reading
// and writing it once.
struct TimeCase {
  const char* name;
  const char* given;
  const char* written;
};

class ProposalTimestamp : public testing::TestWithParam<TimeCase> {};

TEST_P(ProposalTimestamp, ReadsToUtcAndWritesTheFewestFractionDigits) {
  const TimeCase& c = GetParam();
  auto p = ir::parse_proposal(std::string(R"({"actions":[],"timestamp":")") + c.given + "\"}");
  ASSERT_TRUE(p) << p.error().to_string();
  const std::string text = ir::proposal_to_json(*p);
  // Only the timestamp pair is searched for, because the proposal's identifier is fresh and the
  // whole text therefore differs on each run.
  const std::string expect = std::string(R"("timestamp":")") + c.written + "\"";
  EXPECT_NE(text.find(expect), std::string::npos) << text;
  auto back = ir::parse_proposal(text);
  ASSERT_TRUE(back);
  // Shows that the shorter or shifted text still names the same instant.
  EXPECT_EQ(back->timestamp, p->timestamp);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProposalTimestamp,
    testing::Values(TimeCase{"PositiveOffset", "2026-03-01T12:00:00+02:00", "2026-03-01T10:00:00Z"},
                    TimeCase{"NegativeOffsetCrossesMidnight", "2026-03-01T23:30:00-01:00", "2026-03-02T00:30:00Z"},
                    TimeCase{"HalfSecond", "2026-03-01T12:00:00.5Z", "2026-03-01T12:00:00.500Z"},
                    TimeCase{"Micros", "2026-03-01T12:00:00.000250Z", "2026-03-01T12:00:00.000250Z"},
                    TimeCase{"Nanos", "2026-03-01T12:00:00.123456789Z", "2026-03-01T12:00:00.123456789Z"},
                    TimeCase{"WholeSecondDropsFraction", "2026-03-01T12:00:00.000Z", "2026-03-01T12:00:00Z"}),
    [](const auto& info) { return std::string(info.param.name); });

// Texts that read, with what must hold afterwards.
TEST(ProposalRead, AcceptedForms) {
  // Unknown keys at every level are skipped with their values.
  auto p = ir::parse_proposal(
      R"({"x":{"deep":[1,{"a":2}]},"actions":[{"type":"assertion","y":null,)"
      R"("preconditions":[{"key":"k","z":[],"operator":"regex"}]}]})");
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->actions[0].preconditions[0].op, "regex");  // kept; only evaluation reports it

  // A variant may also be given as an object with the name as its single key and null as the
  // value.
  ir::Action a = read_action(R"({"type":{"tool_call":null},"failure_behavior":{"retry":null}})");
  EXPECT_EQ(a.type, ir::ActionType::tool_call);
  EXPECT_EQ(a.failure_behavior, ir::FailureBehavior::retry);

  // Null counts as absent for these optional fields, and writing then omits the keys. Fields that
  // are not optional refuse null, as the NullSource and NullParameters cases show.
  a = read_action(R"({"type":"tool_call","tool":null,"timeout_ms":null})");
  EXPECT_FALSE(a.tool);
  EXPECT_FALSE(a.timeout_ms);
  // The needle ends in a quote so that it finds the key "tool" but not the type name "tool_call",
  // which is in the text.
  EXPECT_EQ(json::to_string(a).find("tool\""), std::string::npos);
  EXPECT_EQ(json::to_string(a).find("timeout_ms"), std::string::npos);

  // In a free map the last of two equal keys wins, whereas a repeated field of a record is an
  // error (DuplicateType).
  a = read_action(R"({"type":"tool_call","parameters":{"k":1,"k":2}})");
  EXPECT_EQ(a.parameters.at("k"), json::Value(2));

  // The largest values that fit, 2^32 - 1 and 2^64 - 1. One more retry is refused in the
  // RetriesTooLarge case.
  a = read_action(R"({"type":"tool_call","max_retries":4294967295,"timeout_ms":18446744073709551615})");
  EXPECT_EQ(a.max_retries, 4294967295u);
  EXPECT_EQ(*a.timeout_ms, 18446744073709551615ull);

  a = read_action(R"({"type":"tool_call","id":""})");
  EXPECT_EQ(a.id, "");  // identifiers read stay as they are, any text

  // Positional records: trailing defaulted fields may be left off.
  p = ir::parse_proposal(R"(["p9","me",[["a9","state_write",null,{"key":"x"}]]])");
  // The proposal's elements stand for id, source and actions, those of the action for id, type,
  // tool and parameters. Null only holds the place of `tool`. The eight action fields after
  // `parameters` are left off and take their defaults, such as three retries.
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->id, "p9");
  EXPECT_EQ(p->source, "me");
  EXPECT_EQ(p->actions[0].id, "a9");
  EXPECT_EQ(p->actions[0].type, ir::ActionType::state_write);
  EXPECT_EQ(p->actions[0].parameters.at("key"), json::Value("x"));
  EXPECT_EQ(p->actions[0].max_retries, 3u);
}

// `error` is the complete message with line and column, so a change of wording or of position
// breaks the case.
struct ErrorCase {
  const char* name;
  const char* text;
  const char* error;
};

class ProposalReadError : public testing::TestWithParam<ErrorCase> {};

TEST_P(ProposalReadError, GivesTheReaderText) {
  auto p = ir::parse_proposal(GetParam().text);
  ASSERT_FALSE(p) << GetParam().text;
  EXPECT_EQ(p.error().to_string(), GetParam().error);
}

// The column tells where the reader noticed the problem. A missing field shows only at the
// record's closing brace: {"id":"p"} is ten characters long, hence column 10. A duplicate is
// noticed right after the second key, and a bad number after its last digit. A map in place of a
// list is reported before its brace is consumed, so ActionsIsObject gives column 11 although the
// brace is the twelfth character. Arrays that are too short name the full element count, not the
// smallest one accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProposalReadError,
    testing::Values(
        ErrorCase{"MissingActions", R"({"id":"p"})", "missing field `actions` at line 1 column 10"},
        ErrorCase{"MissingType", R"({"actions":[{"tool":"t"}]})", "missing field `type` at line 1 column 24"},
        ErrorCase{"MissingKey", R"({"actions":[{"type":"assertion","preconditions":[{"value":1}]}]})",
                  "missing field `key` at line 1 column 60"},
        ErrorCase{"DuplicateType", R"({"actions":[{"type":"tool_call","type":"tool_call"}]})",
                  "duplicate field `type` at line 1 column 38"},
        ErrorCase{"CapitalisedType", R"({"actions":[{"type":"Tool_call"}]})",
                  "unknown variant `Tool_call`, expected one of `tool_call`, `state_write`, `state_read`, "
                  "`assertion` at line 1 column 31"},
        ErrorCase{"UpperCaseBehavior", R"({"actions":[{"type":"tool_call","failure_behavior":"ABORT"}]})",
                  "unknown variant `ABORT`, expected one of `abort`, `retry`, `skip` at line 1 column 58"},
        ErrorCase{"NullType", R"({"actions":[{"type":null}]})", "expected value at line 1 column 21"},
        ErrorCase{"NullParameters", R"({"actions":[{"type":"tool_call","parameters":null}]})",
                  "invalid type: null, expected a map at line 1 column 49"},
        ErrorCase{"NullSource", R"({"source":null,"actions":[]})",
                  "invalid type: null, expected a string at line 1 column 14"},
        ErrorCase{"NullId", R"({"id":null,"actions":[]})", "invalid type: null, expected a string at line 1 column 10"},
        ErrorCase{"RetriesTooLarge", R"({"actions":[{"type":"tool_call","max_retries":4294967296}]})",
                  "invalid value: integer `4294967296`, expected u32 at line 1 column 56"},
        ErrorCase{"RetriesNegative", R"({"actions":[{"type":"tool_call","max_retries":-1}]})",
                  "invalid value: integer `-1`, expected u32 at line 1 column 48"},
        ErrorCase{"RetriesFraction", R"({"actions":[{"type":"tool_call","max_retries":2.5}]})",
                  "invalid type: floating point `2.5`, expected u32 at line 1 column 49"},
        ErrorCase{"RetriesExponent", R"({"actions":[{"type":"tool_call","max_retries":1e2}]})",
                  "invalid type: floating point `100.0`, expected u32 at line 1 column 49"},
        ErrorCase{"TimeoutNegative", R"({"actions":[{"type":"tool_call","timeout_ms":-5}]})",
                  "invalid value: integer `-5`, expected u64 at line 1 column 47"},
        ErrorCase{"ProposalIsText", R"("p")", "invalid type: string \"p\", expected struct ActionProposal at line 1 column 3"},
        ErrorCase{"ActionIsNumber", R"({"actions":[7]})", "invalid type: integer `7`, expected struct Action at line 1 column 13"},
        ErrorCase{"PreconditionIsBool", R"({"actions":[{"type":"assertion","preconditions":[true]}]})",
                  "invalid type: boolean `true`, expected struct Precondition at line 1 column 53"},
        ErrorCase{"ActionsIsObject", R"({"actions":{}})", "invalid type: map, expected a sequence at line 1 column 11"},
        ErrorCase{"PositionalTooShort", R"(["p","me"])",
                  "invalid length 2, expected struct ActionProposal with 5 elements at line 1 column 10"},
        ErrorCase{"PositionalActionTooShort", R"({"actions":[["a"]]})",
                  "invalid length 1, expected struct Action with 12 elements at line 1 column 17"},
        ErrorCase{"PositionalPreconditionEmpty", R"({"actions":[{"type":"assertion","preconditions":[[]]}]})",
                  "invalid length 0, expected struct Precondition with 4 elements at line 1 column 51"},
        ErrorCase{"TrailingCharacters", R"({"actions":[]} x)", "trailing characters at line 1 column 16"},
        ErrorCase{"TwoValues", R"({"actions":[]}{})", "trailing characters at line 1 column 15"},
        ErrorCase{"Malformed", R"({"actions":[)", "EOF while parsing a list at line 1 column 12"},
        ErrorCase{"Empty", "", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{"TimestampNumber", R"({"actions":[],"timestamp":5})",
                  "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 27"},
        ErrorCase{"TimestampNotADate", R"({"actions":[],"timestamp":"yesterday"})",
                  "input contains invalid characters at line 1 column 37"},
        ErrorCase{"TimestampOffset24h", R"({"actions":[],"timestamp":"2026-03-01T12:00:00+24:00"})",
                  "input is out of range at line 1 column 53"},
        ErrorCase{"TimestampWithoutOffset", R"({"actions":[],"timestamp":"2026-03-01T12:00:00"})",
                  "premature end of input at line 1 column 47"}),
    [](const auto& info) { return std::string(info.param.name); });

// The proposal object is level 1, `actions` 2, the action 3, `parameters` 4:
// 123 arrays under "v" make 127 levels, the deepest allowed.
TEST(ProposalRead, NestingStopsAtLevel128) {
  // Builds `arrays` empty lists inside one another, so the argument is the number of levels added
  // below `parameters`.
  auto nested = [](int arrays) {
    return R"({"actions":[{"type":"tool_call","parameters":{"v":)" + std::string(arrays, '[') +
           std::string(arrays, ']') + "}}]}";
  };
  auto ok = ir::parse_proposal(nested(123));
  EXPECT_TRUE(ok) << ok.error().to_string();
  // One array more reaches level 128 and is refused.
  auto deep = ir::parse_proposal(nested(124));
  ASSERT_FALSE(deep);
  // Only the message is compared, which leaves the position out of the test.
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  // Values skipped under unknown keys are not counted.
  EXPECT_TRUE(ir::parse_proposal(R"({"skip":)" + std::string(300, '[') + std::string(300, ']') + R"(,"actions":[]})"));
}

TEST(ProposalRead, PositionalRecordsWithSurplusElementsFail) {
  // A sixth element follows the five fields of a proposal here, and a fifth follows the four of a
  // precondition below.
  EXPECT_FALSE(ir::parse_proposal(R"(["p","s",[],"2026-01-01T00:00:00Z",{},"extra"])"));
  EXPECT_FALSE(ir::parse_proposal(R"({"actions":[{"type":"assertion","preconditions":[["k","eq",1,"",2]]}]})"));
  // The first text without its extra element reads, so the surplus alone made it fail.
  EXPECT_TRUE(ir::parse_proposal(R"(["p","s",[],"2026-01-01T00:00:00Z",{}])"));
}

// The list may mix proposals with and without identifiers; each gets its own defaults. A lone
// proposal object is not taken as a list of one.
TEST(ProposalList, ReadsAnArrayOfProposals) {
  auto list = ir::parse_proposal_list(R"([{"actions":[]},{"id":"b","actions":[{"type":"state_read"}]}])");
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].id, "b");
  auto bad = ir::parse_proposal_list(R"({"actions":[]})");
  ASSERT_FALSE(bad);
  // Column 0, because the opening brace is looked at but not yet consumed when the error is
  // raised.
  EXPECT_EQ(bad.error().to_string(), "invalid type: map, expected a sequence at line 1 column 0");
}

// The quotes belong to the result, which makes it a complete JSON string and not a bare name.
TEST(ActionTypeText, IsTheNameInQuotes) {
  EXPECT_EQ(ir::action_type_json(ir::ActionType::tool_call), "\"tool_call\"");
  EXPECT_EQ(ir::action_type_json(ir::ActionType::state_write), "\"state_write\"");
  EXPECT_EQ(ir::action_type_json(ir::ActionType::state_read), "\"state_read\"");
  EXPECT_EQ(ir::action_type_json(ir::ActionType::assertion), "\"assertion\"");
}

// Records made in code must start out like records read from text. The defaults are compared
// through the same named functions, while the reading tests above pin the literal values "unknown"
// and "eq".
TEST(NewRecords, HaveFreshIdsAndTheReadingDefaults) {
  ir::Action a = ir::new_action(ir::ActionType::state_read);
  EXPECT_TRUE(is_fresh_id(a.id));
  ir::ActionProposal p = ir::new_proposal({a});
  EXPECT_TRUE(is_fresh_id(p.id));
  EXPECT_EQ(p.source, ir::default_source());
  EXPECT_EQ(ir::default_operator(), "eq");
}

}  // namespace
