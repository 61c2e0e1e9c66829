#pragma once
// How the patterns run agents: the AgentRunner interface (one agent on one
// task) and the AgentEnv of one pattern call, from which every agent call
// takes a fresh engine runtime sharing the call's state, event log and
// policies (but not its tools).
#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "qel/base/rt.hpp"
#include "qel/engine/runtime.hpp"
#include "qel/multi/agent.hpp"
#include "qel/multi/error.hpp"
#include "qel/multi/task_context.hpp"

namespace qel::multi {

using AgentResult = std::expected<AgentOutput, MultiError>;

// Called from several worker threads at once: implementations must allow it.
// The caller keeps every argument alive until the returned awaitable ends.
class AgentRunner {
 public:
  virtual ~AgentRunner() = default;
  virtual rt::awaitable<AgentResult> run(const AgentSpec& spec, const std::string& task, engine::Runtime& runtime,
                                         TaskContext& context) = 0;
};

using SharedRunner = std::shared_ptr<AgentRunner>;

// The parts of an engine runtime that the agents of one call share.
struct AgentEnv {
  std::shared_ptr<engine::StateStore> state;
  engine::SharedEventLog event_log;
  engine::SharedPolicies policies;

  // New and empty: no keys, no events (nothing written to disk), no policies.
  static AgentEnv create();
  // A fresh engine runtime over the three shared parts; every other part new.
  std::shared_ptr<engine::Runtime> runtime() const;
};

// Stops the tasks of a run when the run goes out of scope: each task still
// running is asked to stop, and the shared flag tells a task that has not yet
// made its agent call not to make it (a wait that began before the request
// may still end normally). So a run that is cancelled (its caller was
// interrupted) leaves no agent call behind it to start later.
template <class T>
class AbortOnExit {
 public:
  explicit AbortOnExit(const std::vector<rt::JoinHandle<T>>& handles)
      : handles_(handles), stopped_(std::make_shared<std::atomic<bool>>(false)) {}
  ~AbortOnExit() {
    stopped_->store(true);
    for (const auto& h : handles_) {
      if (!h.is_finished()) h.abort();
    }
  }
  AbortOnExit(const AbortOnExit&) = delete;
  AbortOnExit& operator=(const AbortOnExit&) = delete;

  // Set once the run has ended; tasks hold a share.
  const std::shared_ptr<std::atomic<bool>>& stopped() const noexcept { return stopped_; }

 private:
  const std::vector<rt::JoinHandle<T>>& handles_;
  std::shared_ptr<std::atomic<bool>> stopped_;
};

// Builds a runtime from `env`, registers the agent's tools on it in order, and
// returns it; the agent call itself is left to the caller.
rt::awaitable<std::shared_ptr<engine::Runtime>> agent_runtime(const AgentEnv& env, const AgentSpec& spec);

}  // namespace qel::multi
