#pragma once
// Scripted, recording stand-ins for what sits above the engine: the replan
// source, the memory engine and the inference engine.
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "executor_test_util.hpp"
#include "qel/engine/inference_tools.hpp"
#include "qel/engine/memory_engine.hpp"
#include "qel/engine/replan.hpp"
#include "qel/engine/trajectory.hpp"

namespace qel::engine::testing {

// Answers each call with the next scripted replacement or error, recording the contexts.
class ScriptedReplan final : public ReplanCallback {
 public:
  using Reply = std::expected<ir::ActionProposal, std::string>;
  explicit ScriptedReplan(std::vector<Reply> replies) : replies_(replies.begin(), replies.end()) {}

  rt::awaitable<Reply> replan(const ReplanContext& context) override {
    std::lock_guard lock(mu_);
    contexts_.push_back(context);
    if (replies_.empty()) co_return std::unexpected(std::string("script exhausted"));
    Reply r = std::move(replies_.front());
    replies_.pop_front();
    co_return r;
  }
  std::vector<ReplanContext> contexts() const {
    std::lock_guard lock(mu_);
    return contexts_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<Reply> replies_;            // guarded by mu_
  std::vector<ReplanContext> contexts_;  // guarded by mu_
};

// A memory engine that answers from fields and records what it was given.
// Every call checks that the caller holds the engine's mutex.
class FakeMemory final : public MemoryEngine {
 public:
  std::string context_text;
  ConsolidationReport report;
  std::vector<std::string> distilled;                   // skill names to distil
  std::vector<std::string> domains;                     // needing evolution
  std::map<std::string, std::vector<std::string>> evolved;  // domain -> new skill names

  std::vector<std::string> queries;
  std::vector<std::vector<TraceEvent>> distill_inputs;
  std::vector<std::string> ingested;
  std::vector<std::pair<std::string, std::vector<TraceEvent>>> evolve_inputs;
  int consolidations = 0;
  bool lock_held_every_call = true;

  std::string build_context_default(std::string_view query) override {
    check_locked();
    queries.emplace_back(query);
    return context_text;
  }
  rt::awaitable<ConsolidationReport> consolidate() override {
    check_locked();
    ++consolidations;
    co_return report;
  }
  rt::awaitable<std::vector<DistilledSkill>> distill_skills(std::vector<TraceEvent> events) override {
    check_locked();
    distill_inputs.push_back(std::move(events));
    co_return skills(distilled);
  }
  void ingest_distilled_skills(const std::vector<DistilledSkill>& list) override {
    check_locked();
    for (const auto& s : list) ingested.push_back(s.name);
  }
  std::vector<std::string> domains_needing_evolution() override {
    check_locked();
    return domains;
  }
  rt::awaitable<std::vector<DistilledSkill>> evolve_skills(std::string domain,
                                                           std::vector<TraceEvent> failures) override {
    check_locked();
    evolve_inputs.emplace_back(domain, std::move(failures));
    co_return skills(evolved[domain]);
  }

 private:
  static std::vector<DistilledSkill> skills(const std::vector<std::string>& names) {
    std::vector<DistilledSkill> out;
    for (const auto& n : names) out.push_back({n, json::Object{{"name", json::Value(n)}}});
    return out;
  }
  void check_locked() {
    if (mutex().try_lock()) lock_held_every_call = false;
  }
};

// An inference engine answering per tool name, recording "tool params".
class FakeInference final : public InferenceTools {
 public:
  std::map<std::string, Answer> answers;
  std::vector<std::string> calls;
  std::mutex mu;

  rt::awaitable<Answer> dispatch(std::string_view tool, const json::Value& params) override {
    std::lock_guard lock(mu);
    calls.push_back(std::string(tool) + " " + json::to_string(params));
    auto it = answers.find(std::string(tool));
    if (it == answers.end()) co_return std::unexpected(std::string("model not found: none"));
    co_return it->second;
  }
};

// A trajectory store that keeps the records (or fails with a fixed text).
class RecordingTrajectories final : public TrajectoryStore {
 public:
  std::vector<Trajectory> records;
  std::optional<std::string> fail_with;
  std::expected<void, std::string> append(const Trajectory& t) override {
    if (fail_with) return std::unexpected(*fail_with);
    records.push_back(t);
    return {};
  }
};

}  // namespace qel::engine::testing
