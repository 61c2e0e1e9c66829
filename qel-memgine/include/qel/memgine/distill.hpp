#pragma once
// Learning skills from execution traces with a language model: the records,
// the prompt builders and the answer reader. The engine operations that call
// the model (Memgine::distill_skills, evolve_skills, ingest_distilled_skills,
// domains_needing_evolution, mark_domain_evolved) are declared in engine.hpp.
//
// A trace's steps fall in two classes by kind (compared exactly):
// "action_succeeded" is a success; "action_failed", "action_rejected" and
// "policy_violation" are failures; every other kind is ignored.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/json_record.hpp"
#include "qel/memgine/inference.hpp"
#include "qel/memgine/skill.hpp"
#include "qel/memgine/trace_event.hpp"

namespace qel::memgine {

// A skill as the model proposes it. All keys but "code" are required on input;
// all are written, in this order.
struct DistilledSkill {
  std::string name;
  std::string description;
  std::string when_to_apply;
  SkillScope scope;    // decides the stored skill's domain
  std::string source;  // "success", "failure", "evolution" (any text is accepted)
  std::string domain;  // not stored
  SkillTrigger trigger;
  std::string code;

  static auto json_fields() {
    return json::record<DistilledSkill>("DistilledSkill",
                                        json::field("name", &DistilledSkill::name),
                                        json::field("description", &DistilledSkill::description),
                                        json::field("when_to_apply", &DistilledSkill::when_to_apply),
                                        json::field("scope", &DistilledSkill::scope),
                                        json::field("source", &DistilledSkill::source),
                                        json::field("domain", &DistilledSkill::domain),
                                        json::field("trigger", &DistilledSkill::trigger),
                                        json::field("code", &DistilledSkill::code).or_default());
  }
  friend bool operator==(const DistilledSkill&, const DistilledSkill&) = default;
};

bool is_success_kind(std::string_view kind);
bool is_failure_kind(std::string_view kind);

// The successes and the failures of a trace, each in trace order. The
// pointers refer into the events given.
struct TracePartition {
  std::vector<const TraceEvent*> successes;
  std::vector<const TraceEvent*> failures;
};
TracePartition partition_trace_events(std::span<const TraceEvent> events);

// The error text of a failed step: data["error"] when that is a JSON string,
// else empty.
std::string trace_error_text(const TraceEvent& event);

// "- [<action id>] tool=<tool>, data=<data>" per success, joined by line feeds.
std::string success_lines(std::span<const TraceEvent* const> successes);
// "- [<action id>] tool=<tool>, error=<error>, data=<data>" per failure.
std::string failure_lines(std::span<const TraceEvent* const> failures);
// "- tool=<tool>, error=<error>" per failure, for evolution.
std::string evolution_failure_lines(std::span<const TraceEvent* const> failures);

std::string success_distill_prompt(std::span<const TraceEvent* const> successes);
std::string failure_distill_prompt(std::span<const TraceEvent* const> failures);
// `skills` is the domain's skill list ("- [global] name: description" lines,
// or the no-skills text); `failures` the evolution failure lines.
std::string evolution_prompt(std::string_view domain, std::string_view skills, std::string_view failures);
inline constexpr std::string_view kNoDomainSkills = "No skills exist yet for this domain.";

// The request every skill prompt is sent with: temperature 0.3, top_p 0.9,
// at most 1024 tokens, the model left to the inference engine.
ModelPrompt skill_model_prompt(std::string prompt);

// The skills of a model answer: the JSON array found in it (a ```json block, a
// plain fenced block holding an array, or the first balanced [...]), else the
// whole answer, read as a list of DistilledSkill. Any unreadable record
// discards the whole answer: the result is then empty. Never fails.
std::vector<DistilledSkill> parse_distilled_skills(std::string_view answer);

}  // namespace qel::memgine
