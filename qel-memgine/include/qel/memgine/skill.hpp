#pragma once
// Skill records: a piece of code that worked, when it applies, and its track
// record. A skill node's body is its SkillMeta written by `serialize`.
//
// Readers accept an object (keys in any order, unknown keys skipped, a key
// given twice refused) or an array of the fields in order; absent fields take
// the defaults below or fail with "missing field `k`". Every reader error ends
// with " at line L column C".
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/base/json_record.hpp"
#include "qel/memgine/node.hpp"

namespace qel::memgine {

struct SkillTrigger {
  std::string persona;      // the agent role the skill is meant for
  std::string url_pattern;  // a URL fragment; '*' is a wildcard
  std::vector<std::string> task_keywords;

  static auto json_fields() {
    return json::record<SkillTrigger>("SkillTrigger",
                                      json::field("persona", &SkillTrigger::persona),
                                      json::field("url_pattern", &SkillTrigger::url_pattern),
                                      json::field("task_keywords", &SkillTrigger::task_keywords));
  }
  std::string serialize() const;
  static std::expected<SkillTrigger, json::Error> deserialize(std::string_view text);
  json::Value to_value() const;
  friend bool operator==(const SkillTrigger&, const SkillTrigger&) = default;
};

struct SkillStats {
  std::uint64_t success_count = 0;
  std::uint64_t fail_count = 0;
  bool degraded = false;           // fails clearly more than it succeeds: no longer offered
  bool broken_for_repair = false;  // a candidate for repair by the model

  static auto json_fields() {
    return json::record<SkillStats>("SkillStats",
                                    json::field("success_count", &SkillStats::success_count),
                                    json::field("fail_count", &SkillStats::fail_count),
                                    json::field("degraded", &SkillStats::degraded),
                                    json::field("broken_for_repair", &SkillStats::broken_for_repair));
  }
  std::string serialize() const;
  static std::expected<SkillStats, json::Error> deserialize(std::string_view text);
  json::Value to_value() const;
  friend bool operator==(const SkillStats&, const SkillStats&) = default;
};

// Global, or bound to one named domain. JSON: "global" or {"domain": name};
// {"global": null} also reads as global.
struct SkillScope {
  std::optional<std::string> domain;  // none: global

  static SkillScope global() { return {}; }
  static SkillScope in_domain(std::string name) { return SkillScope{std::move(name)}; }
  bool is_global() const { return !domain.has_value(); }
  // The key of the per-domain outcome counters: the domain, or "global".
  const std::string& stats_key() const;

  std::string serialize() const;
  static std::expected<SkillScope, json::Error> deserialize(std::string_view text);
  json::Value to_value() const;
  friend bool operator==(const SkillScope&, const SkillScope&) = default;
};

struct SkillMeta {
  std::string name;
  std::string code;
  std::string platform;  // where the code runs; "distilled" for learned skills
  std::string description;
  SkillTrigger trigger;
  SkillScope scope;           // absent: global
  std::string when_to_apply;  // absent: empty
  SkillStats stats;           // absent: all zero and false
  std::uint64_t version = 1;  // absent: 1

  static auto json_fields() {
    return json::record<SkillMeta>("SkillMeta",
                                   json::field("name", &SkillMeta::name),
                                   json::field("code", &SkillMeta::code),
                                   json::field("platform", &SkillMeta::platform),
                                   json::field("description", &SkillMeta::description),
                                   json::field("trigger", &SkillMeta::trigger),
                                   json::field("scope", &SkillMeta::scope).or_default(),
                                   json::field("when_to_apply", &SkillMeta::when_to_apply).or_default(),
                                   json::field("stats", &SkillMeta::stats).or_default(),
                                   json::field("version", &SkillMeta::version).default_to(1));
  }
  // Compact text, keys in field order: the body of a skill node.
  std::string serialize() const;
  static std::expected<SkillMeta, json::Error> deserialize(std::string_view text);
  // As a document value (its keys then write in byte order).
  json::Value to_value() const;
  friend bool operator==(const SkillMeta&, const SkillMeta&) = default;
};

// The SkillMeta held by a skill or superseded-skill node; none for other
// node types and for a body that does not read.
std::optional<SkillMeta> skill_meta(const MemoryNode& node);

// The fact node that ingesting a skill adds beside it: its subject
// ("skill_trigger:<name>") and its body (persona, URL pattern and the task
// keywords, joined by spaces). Its kind is pattern.
std::string skill_trigger_subject(std::string_view skill_name);
std::string skill_trigger_body(const SkillTrigger& trigger);

// One answer of skill matching: the skill and its score in [0, 1].
struct SkillMatch {
  SkillMeta skill;
  double score = 0;
};

enum class SkillOutcome : std::uint8_t { success, fail };

// How well a skill suits a situation, in [0, 1]:
//   0.2 x min(rank, 1)                                    graph ranking of the skill node
// + 0.4 x (0.4 persona + 0.3 URL + 0.3 x keyword share)   trigger match
// + 0.4 x success rate (0.2 while untried)                track record
// The persona compares ignoring ASCII case; the URL must contain the pattern
// without its '*'; keywords are looked for in the task, both lower-cased.
double skill_match_score(const SkillMeta& skill, std::string_view persona, std::string_view url,
                         std::string_view task, std::optional<float> rank);

}  // namespace qel::memgine

namespace qel::json {
template <>
struct Codec<memgine::SkillScope> {
  static bool read(Reader& r, memgine::SkillScope& v);
  static void write(Writer& w, const memgine::SkillScope& v);
};
}  // namespace qel::json
