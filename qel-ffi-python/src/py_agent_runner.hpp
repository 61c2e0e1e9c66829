#pragma once
// The AgentRunner over a Python agent function: the function is called with
// the AgentSpec as compact JSON text and the task text and answers AgentOutput
// JSON text. Each call goes through the pool's Python call lane (see
// py_call_lane.hpp), so the agents of a parallel run overlap wherever the
// function itself lets the interpreter lock go (sleeps, I/O).
//
// An agent function that raises the internal-failure exception does not fail
// only its call: the failure is kept, later calls answer at once without
// calling Python, and the entry raises it once the run has ended.
#include <memory>
#include <mutex>
#include <optional>

#include "qel/multi/agent_runner.hpp"
#include "py_error.hpp"

namespace qel::ffi {

class PyAgentRunner final : public multi::AgentRunner {
 public:
  // Takes over a reference to the agent function (any object; not checked).
  explicit PyAgentRunner(Ref agent_fn) : shared_(std::make_shared<Shared>(std::move(agent_fn))) {}

  rt::awaitable<multi::AgentResult> run(const multi::AgentSpec& spec, const std::string& task,
                                        engine::Runtime& runtime, multi::TaskContext& context) override;

  // Set when a call resumed an internal failure.
  std::optional<InternalFailure> internal_failure() const {
    std::lock_guard lock(shared_->mu);
    return shared_->failure;
  }

 private:
  struct Shared {
    explicit Shared(Ref f) : fn(std::move(f)) {}
    Ref fn;  // released on whatever thread drops the last holder (deferred without the lock)
    // Made by a call on the main thread: what its calls let go of is that call's.
    const bool main_call = in_main_call();
    mutable std::mutex mu;
    std::optional<InternalFailure> failure;  // guarded by mu
  };
  static rt::awaitable<multi::AgentResult> call(std::shared_ptr<Shared> shared, std::string name,
                                                std::string spec_json, std::string task);
  std::shared_ptr<Shared> shared_;
};

}  // namespace qel::ffi
