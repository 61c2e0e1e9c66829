/*
 * Turns a proposal's action results into trace events, has the memory engine distill skills from
 * them, stores and logs those skills, then tries to evolve the domains the engine names, using the
 * failed events. The memory mutex is taken before the log's and both stay held across the later
 * awaits, so code needing both must take them in that order or risk a deadlock. When nothing is
 * distilled, the run ends before any ingest, log entry or evolution.
 */
#include "qel/engine/learning.hpp"

#include "internal.hpp"
#include "qel/engine/memory_engine.hpp"
#include "qel/engine/runtime.hpp"

namespace qel::engine {

namespace {

// The result is empty both when no action has this id and when the matching action names no tool.
std::optional<std::string> tool_of(std::string_view action_id, std::span<const ir::Action> actions) {
  for (const ir::Action& action : actions) {
    if (action.id == action_id) return action.tool;
  }
  return std::nullopt;
}

// A skipped action gets no reward rather than 0.0, so it does not count as a failure.
std::optional<double> reward_of(ActionStatus status) {
  switch (status) {
    case ActionStatus::succeeded:
      return 1.0;
    case ActionStatus::failed:
    case ActionStatus::rejected:
      return 0.0;
    default:
      return std::nullopt;
  }
}

}  // namespace

// failed_trace_events compares against these exact strings, so renaming the failed or rejected
// kind here alone would stop such events from reaching evolution.
std::string_view trace_kind(ActionStatus status) noexcept {
  switch (status) {
    case ActionStatus::rejected:
      return "action_rejected";
    case ActionStatus::succeeded:
      return "action_succeeded";
    case ActionStatus::failed:
      return "action_failed";
    case ActionStatus::skipped:
      return "action_skipped";
    default:
      return "unknown";
  }
}

TraceEvent trace_event_from_result(const ActionResult& result, std::span<const ir::Action> actions) {
  TraceEvent e;
  e.kind = std::string(trace_kind(result.status));
  e.action_id = result.action_id;
  e.tool = tool_of(result.action_id, actions);
  json::Object data;
  // Each member is added only when present; a result with neither gives an empty object, not null.
  if (result.error) data.emplace("error", json::Value(*result.error));
  if (result.output) data.emplace("output", *result.output);
  e.data = json::Value(std::move(data));
  e.duration_ms = result.duration_ms;
  e.reward = reward_of(result.status);
  return e;
}

std::vector<TraceEvent> failed_trace_events(std::span<const TraceEvent> events) {
  std::vector<TraceEvent> out;
  for (const TraceEvent& e : events) {
    if (e.kind == "action_failed" || e.kind == "action_rejected") out.push_back(e);
  }
  return out;
}

rt::awaitable<void> run_learning_hooks(Runtime& runtime, std::span<const ActionResult> results,
                                       const ir::ActionProposal& proposal) {
  std::vector<TraceEvent> events;
  events.reserve(results.size());
  for (const ActionResult& r : results) events.push_back(trace_event_from_result(r, proposal.actions));

  MemoryEngine& memory = *runtime.memgine;
  rt::MutexGuard memory_guard = co_await memory.mutex().lock();
  std::vector<DistilledSkill> skills = co_await memory.distill_skills(events);
  if (skills.empty()) co_return;
  memory.ingest_distilled_skills(skills);

  json::Array names;
  for (const DistilledSkill& s : skills) names.emplace_back(s.name);
  auto log = co_await runtime.log->lock();
  log->append(eventlog::EventKind::skill_distilled, std::nullopt, proposal.id,
              {{"skills_count", json::Value(skills.size())}, {"skill_names", json::Value(std::move(names))}});

  const std::vector<TraceEvent> failures = failed_trace_events(events);
  std::vector<std::string> domains = memory.domains_needing_evolution();
  for (std::string& domain : domains) {
    if (failures.empty()) continue;
    std::vector<DistilledSkill> evolved = co_await memory.evolve_skills(domain, failures);
    if (evolved.empty()) continue;
    // The domain's text is moved out only here, after evolve_skills has finished with it.
    log->append(eventlog::EventKind::evolution_triggered, std::nullopt, proposal.id,
                {{"domain", json::Value(std::move(domain))}, {"new_skills", json::Value(evolved.size())}});
  }
  // The log is released before the memory engine (reverse of taking).
}

}  // namespace qel::engine
