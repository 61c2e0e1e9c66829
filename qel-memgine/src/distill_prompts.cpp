// The skill prompts, the event lines they are built from, and the reader of
// the model's answer.
#include <fmt/format.h>

#include "prompt_template.hpp"
#include "qel/ir/json_extract.hpp"
#include "qel/memgine/distill.hpp"

namespace qel::memgine {

namespace {

// The texts end without a line feed.
constexpr std::string_view kSuccessPrompt =
R"PROMPT(Analyze this successful execution trace and extract reusable skills.

## Trace
{successes}

## Instructions
Extract 1-3 skills from this successful execution. For each skill, identify:
1. The critical decision point or pattern that led to success
2. A generalizable principle (not specific to this exact task)
3. When this skill should be applied

Output a JSON array of skills:
```json
[
  {
    "name": "short_descriptive_name",
    "description": "The principle or strategy (1-2 sentences)",
    "when_to_apply": "Condition when this skill is useful",
    "scope": "global" or {"domain": "domain_name"},
    "source": "success",
    "domain": "",
    "trigger": {"persona": "", "url_pattern": "", "task_keywords": []},
    "code": ""
  }
]
```

Output ONLY the JSON array, no other text.)PROMPT";

constexpr std::string_view kFailurePrompt =
R"PROMPT(Analyze this failed execution trace and extract preventive skills.

## Failed Actions
{failures}

## Instructions
For each failure pattern, identify:
1. The failure point and what went wrong
2. The flawed reasoning that led to the failure
3. The correct approach that should have been taken
4. A preventive principle to avoid this in the future

Output a JSON array of failure-lesson skills:
```json
[
  {
    "name": "prevent_descriptive_name",
    "description": "Preventive principle (1-2 sentences)",
    "when_to_apply": "Condition when this lesson applies",
    "scope": "global" or {"domain": "domain_name"},
    "source": "failure",
    "domain": "",
    "trigger": {"persona": "", "url_pattern": "", "task_keywords": []},
    "code": ""
  }
]
```

Output ONLY the JSON array, no other text.)PROMPT";

// The domain is filled in at three places: the title, the scope and the domain field. The example
// answer thus ties new skills to that domain, where the two prompts above also let the model
// choose a global scope.
constexpr std::string_view kEvolutionPrompt =
R"PROMPT(You are evolving a skill library for domain "{domain}".

## Current Skills
{skills}

## Recent Failures
{failures}

## Instructions
Analyze the failures against the current skill library. Identify:
1. Failure patterns NOT covered by existing skills
2. Existing skills that need refinement
3. New skills that would prevent these failures

Output a JSON array of NEW or REFINED skills:
```json
[
  {
    "name": "skill_name",
    "description": "The principle (1-2 sentences)",
    "when_to_apply": "When this skill applies",
    "scope": {"domain": "{domain}"},
    "source": "evolution",
    "domain": "{domain}",
    "trigger": {"persona": "", "url_pattern": "", "task_keywords": []},
    "code": ""
  }
]
```

Output ONLY the JSON array.)PROMPT";

// The view points into the event's own string, so it holds only as long as the event does.
std::string_view or_unknown(const std::optional<std::string>& s) { return s ? std::string_view(*s) : "?"; }

// Calls `line` once per event to append to the shared string, with line feeds only between
// entries: two events give "a\nb", none gives an empty text. The pointers are dereferenced
// unchecked and must not be null.
template <class LineFn>
std::string join_lines(std::span<const TraceEvent* const> events, LineFn line) {
  std::string out;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out += '\n';
    line(out, *events[i]);
  }
  return out;
}

}  // namespace

bool is_success_kind(std::string_view kind) { return kind == "action_succeeded"; }

// Besides the partition below, evolve_skills picks its events with this test, so a kind added here
// reaches both the failure prompt and the evolution prompt.
bool is_failure_kind(std::string_view kind) {
  return kind == "action_failed" || kind == "action_rejected" || kind == "policy_violation";
}

// Both lists keep the order of the input and hold pointers into `events`, so the caller must keep
// that storage alive and unmoved while the partition is in use. Events of neither kind are
// dropped.
TracePartition partition_trace_events(std::span<const TraceEvent> events) {
  TracePartition p;
  for (const TraceEvent& e : events) {
    if (is_success_kind(e.kind)) {
      p.successes.push_back(&e);
    } else if (is_failure_kind(e.kind)) {
      p.failures.push_back(&e);
    }
  }
  return p;
}

// Gives an empty text when the data is no object, has no "error" key, or holds something other
// than a string there. With {"error": 404} the failure line shows nothing after "error=", and the
// number appears only in its data part.
std::string trace_error_text(const TraceEvent& event) {
  if (const json::Object* o = event.data.get_object()) {
    if (const auto it = o->find("error"); it != o->end()) {
      if (const std::string* s = it->second.get_string()) return *s;
    }
  }
  return {};
}

std::string success_lines(std::span<const TraceEvent* const> successes) {
  return join_lines(successes, [](std::string& out, const TraceEvent& e) {
    fmt::format_to(std::back_inserter(out), "- [{}] tool={}, data={}", or_unknown(e.action_id), or_unknown(e.tool),
                   json::to_string(e.data));
  });
}

std::string failure_lines(std::span<const TraceEvent* const> failures) {
  return join_lines(failures, [](std::string& out, const TraceEvent& e) {
    fmt::format_to(std::back_inserter(out), "- [{}] tool={}, error={}, data={}", or_unknown(e.action_id),
                   or_unknown(e.tool), trace_error_text(e), json::to_string(e.data));
  });
}

// Leaves out the action id and the data, so an error that is not a string leaves no trace in these
// lines.
std::string evolution_failure_lines(std::span<const TraceEvent* const> failures) {
  return join_lines(failures, [](std::string& out, const TraceEvent& e) {
    fmt::format_to(std::back_inserter(out), "- tool={}, error={}", or_unknown(e.tool), trace_error_text(e));
  });
}

// The key in the fill list must match the name in braces in the template; rename both together.
std::string success_distill_prompt(std::span<const TraceEvent* const> successes) {
  return detail::fill_template(kSuccessPrompt, {{"successes", success_lines(successes)}});
}

std::string failure_distill_prompt(std::span<const TraceEvent* const> failures) {
  return detail::fill_template(kFailurePrompt, {{"failures", failure_lines(failures)}});
}

// Takes the failures as finished text, unlike the two builders above, which render the events
// themselves. evolve_skills passes the output of evolution_failure_lines here.
std::string evolution_prompt(std::string_view domain, std::string_view skills, std::string_view failures) {
  return detail::fill_template(kEvolutionPrompt, {{"domain", domain}, {"skills", skills}, {"failures", failures}});
}

// Distillation and evolution both build their requests here, so a change to these settings affects
// all three prompts.
ModelPrompt skill_model_prompt(std::string prompt) {
  ModelPrompt p;
  p.prompt = std::move(prompt);
  p.temperature = 0.3;
  p.top_p = 0.9;
  p.max_tokens = 1024;
  return p;
}

// An answer that cannot be parsed gives an empty list, which callers cannot tell from a model that
// found no skills. In evolve_skills either case stores nothing and leaves the domain's counts as
// they were.
std::vector<DistilledSkill> parse_distilled_skills(std::string_view answer) {
  const std::optional<std::string> found = ir::extract_json_array(answer);
  // Without an extracted array the whole answer is parsed instead. `found` owns the text that the
  // view refers to, so it has to outlive this call.
  auto skills = json::from_str<std::vector<DistilledSkill>>(found ? std::string_view(*found) : answer);
  if (!skills) return {};
  // The explicit move matters: *skills is not a plain local variable, so returning it without the
  // move would copy the vector.
  return std::move(*skills);
}

}  // namespace qel::memgine
