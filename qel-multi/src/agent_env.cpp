// AgentEnv: the state, event log and policies one pattern call shares, and
// the fresh engine runtime each of its agent calls gets over them.
#include "qel/base/gcc12_warnings.hpp"
#include "qel/multi/agent_runner.hpp"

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
