#include <gtest/gtest.h>

#include "qel/memgine/skill.hpp"

namespace qel::memgine {
namespace {

const std::string kTrigger = R"({"persona":"dev","url_pattern":"*github*","task_keywords":["pr","review"]})";
const std::string kRequired =
    R"({"name":"s","code":"run","platform":"py","description":"d","trigger":)" + kTrigger + "}";

SkillMeta sample() {
  SkillMeta m;
  m.name = "review_pr";
  m.code = "gh pr review \"$1\"";
  m.platform = "shell";
  m.description = "Reviews a pull request";
  m.trigger = {"dev", "*github.com*", {"pr", "review"}};
  m.scope = SkillScope::in_domain("github");
  m.when_to_apply = "a PR is open";
  m.stats = {3, 1, false, false};
  m.version = 2;
  return m;
}

TEST(SkillMeta, TextFormInFieldOrder) {
  EXPECT_EQ(sample().serialize(),
            R"({"name":"review_pr","code":"gh pr review \"$1\"","platform":"shell","description":"Reviews a pull request",)"
            R"("trigger":{"persona":"dev","url_pattern":"*github.com*","task_keywords":["pr","review"]},)"
            R"("scope":{"domain":"github"},"when_to_apply":"a PR is open",)"
            R"("stats":{"success_count":3,"fail_count":1,"degraded":false,"broken_for_repair":false},"version":2})");
}

TEST(SkillMeta, ValueFormWritesKeysInByteOrder) {
  EXPECT_EQ(json::to_string(sample().to_value()),
            R"({"code":"gh pr review \"$1\"","description":"Reviews a pull request","name":"review_pr",)"
            R"("platform":"shell","scope":{"domain":"github"},)"
            R"("stats":{"broken_for_repair":false,"degraded":false,"fail_count":1,"success_count":3},)"
            R"("trigger":{"persona":"dev","task_keywords":["pr","review"],"url_pattern":"*github.com*"},)"
            R"("version":2,"when_to_apply":"a PR is open"})");
  EXPECT_EQ(json::to_string(SkillScope::global().to_value()), "\"global\"");
}

TEST(SkillMeta, RoundTrip) {
  const auto back = SkillMeta::deserialize(sample().serialize());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, sample());
}

TEST(SkillMeta, RequiredKeysOnlyTakeDefaults) {
  const auto m = SkillMeta::deserialize(kRequired);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_TRUE(m->scope.is_global());
  EXPECT_EQ(m->when_to_apply, "");
  EXPECT_EQ(m->stats, SkillStats{});
  EXPECT_EQ(m->version, 1u);
  EXPECT_EQ(m->serialize(),
            R"({"name":"s","code":"run","platform":"py","description":"d","trigger":)" + kTrigger +
                R"(,"scope":"global","when_to_apply":"","stats":{"success_count":0,"fail_count":0,"degraded":false,)"
                R"("broken_for_repair":false},"version":1})");
}

TEST(SkillMeta, UnknownKeysAreSkippedAndDropped) {
  const std::string text = R"({"added_later":{"x":[1,{"y":null}]},"added_later":5,)" + kRequired.substr(1);
  const auto m = SkillMeta::deserialize(text);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->serialize().find("added_later"), std::string::npos);
}

TEST(SkillMeta, ArrayForm) {
  const auto m = SkillMeta::deserialize(R"(["s","c","p","d",)" + kTrigger + R"(,{"domain":"web"}])");
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->scope, SkillScope::in_domain("web"));
  EXPECT_EQ(m->version, 1u);
}

TEST(SkillScope, AcceptedForms) {
  EXPECT_EQ(*SkillScope::deserialize("\"global\""), SkillScope::global());
  EXPECT_EQ(*SkillScope::deserialize(R"({"global":null})"), SkillScope::global());
  EXPECT_EQ(*SkillScope::deserialize(R"( { "domain" : "web" } )"), SkillScope::in_domain("web"));
  EXPECT_EQ(SkillScope::in_domain("web").serialize(), R"({"domain":"web"})");
}

struct ErrorCase {
  const char* name;
  std::string text;
  std::string error;
};

// Reader error texts with their positions (line, then the count of bytes of
// the line read so far).
TEST(SkillRecords, ReaderErrors) {
  const std::string prefix = R"({"name":"s","code":"c","platform":"p","description":"d","trigger":)" + kTrigger;
  const ErrorCase meta_cases[] = {
      {"missing_first_required", R"({"code":"c"})", "missing field `name` at line 1 column 12"},
      {"missing_trigger", R"({"name":"s","code":"c","platform":"p","description":"d"})",
       "missing field `trigger` at line 1 column 56"},
      {"duplicate_field", R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {"stats_without_flag",
       prefix + R"(,"stats":{"success_count":1,"fail_count":0,"degraded":false}})",
       "missing field `broken_for_repair` at line 1 column 200"},
      {"negative_counter",
       prefix + R"(,"version":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 153"},
      {"fractional_counter",
       prefix + R"(,"version":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 154"},
      {"wrong_top_level_type", "[1]", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {"string_instead_of_record", "\"x\"", "invalid type: string \"x\", expected struct SkillMeta at line 1 column 3"},
      {"short_array", R"(["s","c"])", "invalid length 2, expected struct SkillMeta with 9 elements at line 1 column 9"},
      {"keywords_not_a_list",
       R"({"name":"s","code":"c","platform":"p","description":"d","trigger":{"persona":"a","url_pattern":"b","task_keywords":"x"}})",
       "invalid type: string \"x\", expected a sequence at line 1 column 118"},
      {"flag_not_boolean",
       prefix + R"(,"stats":{"success_count":1,"fail_count":0,"degraded":1,"broken_for_repair":false}})",
       "invalid type: integer `1`, expected a boolean at line 1 column 195"},
      {"bare_domain_scope", prefix + R"(,"scope":"domain"})",
       "invalid type: unit variant, expected newtype variant at line 1 column 158"},
      {"unknown_scope", prefix + R"(,"scope":"local"})",
       "unknown variant `local`, expected `global` or `domain` at line 1 column 156"},
      {"scope_with_two_keys", prefix + R"(,"scope":{"domain":"a","global":null}})",
       "expected value at line 1 column 162"},
      {"scope_wrong_type", prefix + R"(,"scope":5})", "expected value at line 1 column 150"},
      {"scope_domain_not_text", prefix + R"(,"scope":{"domain":5}})",
       "invalid type: integer `5`, expected a string at line 1 column 160"},
      {"second_line_position", "{\n\"name\": 7}", "invalid type: integer `7`, expected a string at line 2 column 9"},
  };
  for (const auto& c : meta_cases) {
    const auto r = SkillMeta::deserialize(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
  EXPECT_EQ(SkillTrigger::deserialize(R"(["a","b"])").error().to_string(),
            "invalid length 2, expected struct SkillTrigger with 3 elements at line 1 column 9");
  EXPECT_EQ(SkillStats::deserialize("[1,2,true]").error().to_string(),
            "invalid length 3, expected struct SkillStats with 4 elements at line 1 column 10");
  EXPECT_EQ(SkillStats::deserialize(R"({"success_count":1,"fail_count":2,"degraded":true})").error().to_string(),
            "missing field `broken_for_repair` at line 1 column 50");
  EXPECT_EQ(SkillScope::deserialize(R"({"local":null})").error().to_string(),
            "unknown variant `local`, expected `global` or `domain` at line 1 column 8");
}

TEST(SkillMetaOfNode, OnlySkillNodesWithReadableBodies) {
  MemoryNode n;
  n.body = sample().serialize();
  n.node_type = NodeType::skill;
  EXPECT_EQ(skill_meta(n), sample());
  n.node_type = NodeType::superseded_skill;
  EXPECT_EQ(skill_meta(n), sample());
  n.node_type = NodeType::fact;
  EXPECT_FALSE(skill_meta(n));
  n.node_type = NodeType::skill;
  n.body = "{not json";
  EXPECT_FALSE(skill_meta(n));
}

}  // namespace
}  // namespace qel::memgine
