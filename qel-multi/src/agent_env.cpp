#include "qel/multi/agent_runner.hpp"

// GCC 12 pairs Asio's coroutine frame operator delete with the global operator new
// after inlining and warns of a mismatch that is not there (the frame's own operator
// new allocated it).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"


namespace qel::multi {

AgentEnv AgentEnv::create() {
  AgentEnv env;
  env.state = std::make_shared<engine::StateStore>();
  env.event_log = std::make_shared<engine::MutexLocked<eventlog::EventLog>>();
  env.policies = std::make_shared<engine::RwLocked<engine::PolicyEngine>>();
  return env;
}

std::shared_ptr<engine::Runtime> AgentEnv::runtime() const {
  return engine::Runtime::from_shared(state, event_log, policies);
}

rt::awaitable<std::shared_ptr<engine::Runtime>> agent_runtime(const AgentEnv& env, const AgentSpec& spec) {
  std::shared_ptr<engine::Runtime> runtime = env.runtime();
  for (const std::string& tool : spec.tools) co_await runtime->register_tool(tool);
  co_return runtime;
}

}  // namespace qel::multi
