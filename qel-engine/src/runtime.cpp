#include "qel/engine/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "qel/base/rt.hpp"
#include "qel/engine/agent_basics_schemas.hpp"

namespace qel::engine {

Runtime::Runtime()
    : Runtime(std::make_shared<StateStore>(), std::make_shared<MutexLocked<eventlog::EventLog>>(),
              std::make_shared<RwLocked<PolicyEngine>>()) {}

Runtime::Runtime(std::shared_ptr<StateStore> state_, SharedEventLog log_, SharedPolicies policies_)
    : state(std::move(state_)),
      tools(std::make_shared<RwLocked<ToolMap>>()),
      policies(std::move(policies_)),
      log(std::move(log_)),
      rate_limiter(std::make_shared<RateLimiter>()),
      cache(std::make_shared<ResultCache>()),
      tool_registry(std::make_shared<RwLocked<ToolRegistry>>()) {}

std::shared_ptr<Runtime> Runtime::create() { return std::make_shared<Runtime>(); }

std::shared_ptr<Runtime> Runtime::from_shared(std::shared_ptr<StateStore> state, SharedEventLog log,
                                              SharedPolicies policies) {
  return std::shared_ptr<Runtime>(new Runtime(std::move(state), std::move(log), std::move(policies)));
}

Runtime& Runtime::with_executor(std::shared_ptr<ToolExecutor> ex) {
  executor.unlocked() = std::move(ex);
  return *this;
}

Runtime& Runtime::with_cost_budget(CostBudget budget) {
  cost_budget.unlocked() = std::move(budget);
  return *this;
}

Runtime& Runtime::with_capabilities(Capabilities caps) {
  capabilities.unlocked() = std::move(caps);
  return *this;
}

Runtime& Runtime::with_inference(std::shared_ptr<InferenceTools> engine) {
  inference = std::move(engine);
  return *this;
}

Runtime& Runtime::with_learning(std::shared_ptr<MemoryEngine> engine) {
  memgine = std::move(engine);
  learning = true;
  return *this;
}

Runtime& Runtime::with_trajectory_store(std::shared_ptr<TrajectoryStore> store) {
  trajectory_store = std::move(store);
  return *this;
}

Runtime& Runtime::with_replan_callback(std::shared_ptr<ReplanCallback> callback) {
  replan_callback.unlocked() = std::move(callback);
  return *this;
}

rt::awaitable<void> Runtime::set_executor(std::shared_ptr<ToolExecutor> ex) {
  std::shared_ptr<ToolExecutor> old;
  {
    auto slot = co_await executor.lock();
    old = std::exchange(*slot, std::move(ex));
  }
  // The former executor is released outside the lock.
}

rt::awaitable<void> Runtime::set_replan_config(ReplanConfig config) {
  auto settings = co_await replan_config.write();
  *settings = config;
}

rt::awaitable<void> Runtime::register_tool(std::string name) {
  // A bare schema has no rate limit, so registration cannot be refused.
  (void)co_await register_tool_schema(ToolSchema::bare(std::move(name)));
}

rt::awaitable<std::expected<void, Error>> Runtime::register_tool_schema(ToolSchema schema) {
  if (schema.rate_limit) {
    if (auto valid = schema.rate_limit->validate(schema.name); !valid) co_return valid;
  }
  if (schema.cache_ttl_secs) {
    co_await cache->set_ttl(schema.name, std::chrono::seconds(*schema.cache_ttl_secs));
  }
  if (schema.rate_limit) {
    if (auto set = co_await rate_limiter->set_limit(schema.name, *schema.rate_limit); !set) co_return set;
  }
  auto map = co_await tools->write();
  std::string name = schema.name;
  map->insert_or_assign(std::move(name), std::move(schema));
  co_return std::expected<void, Error>{};
}

rt::awaitable<void> Runtime::register_tool_entry(ToolEntry entry) {
  ToolSchema schema = entry.schema;
  {
    auto registry = co_await tool_registry->write();
    registry->register_entry(std::move(entry));
  }
  // The built-in schemas carry no rate limit: this cannot be refused.
  (void)co_await register_tool_schema(std::move(schema));
}

rt::awaitable<void> Runtime::register_agent_basics() {
  for (ToolEntry& entry : agent_basics_tool_schemas()) co_await register_tool_entry(std::move(entry));
}

rt::awaitable<agent_basics::ToolResult> Runtime::run_agent_basic(std::string_view tool, const json::Value& params) {
  agent_basics::ToolResult result = agent_basics::execute(tool, params);
  const auto& writers = agent_basics::kWritingFileTools;
  if (result && std::find(writers.begin(), writers.end(), tool) != writers.end()) {
    co_await cache->invalidate(agent_basics::kReadOnlyFileTools);
  }
  co_return result;
}

}  // namespace qel::engine
