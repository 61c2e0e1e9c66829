#pragma once
// The engine's one object: the shared parts (state, tools, policies, event
// log, rate limiter, result cache, tool entries) and the slots and settings the
// executor reads. Callers hold it by shared pointer; it has no lock of its
// own: each part has its own, and every operation takes the locks it needs one
// at a time and briefly (never across a tool call or a pause).
//
// Parts, in order, with their locks:
//   1 state             shared  StateStore (its own two blocking mutexes)
//   2 tools             shared  ToolMap behind a read-write lock
//   3 policies          shared  PolicyEngine behind a read-write lock
//   4 log               shared  EventLog behind a mutex; always the innermost lock taken
//   5 rate_limiter      shared  RateLimiter (its own mutexes)
//   6 cache             shared  ResultCache (its own mutexes)
//   7 tool_registry     shared  ToolRegistry behind a read-write lock
//   8 executor          inline  optional ToolExecutor handle behind a mutex
//   9 idempotency_cache inline  IdempotencyCache behind a mutex
//  10 cost_budget       inline  optional CostBudget behind a read-write lock
//  11 capabilities      inline  optional Capabilities behind a read-write lock
//  12 inference         inline  optional handle, no lock (the engine locks itself)
//  13 memgine           inline  optional handle; the memory engine sits behind a mutex in it
//  14 trajectory_store  inline  optional handle, no lock
//  15 replan_callback   inline  optional handle behind a mutex
//  16 replan_config     inline  ReplanConfig behind a read-write lock
//  17 learning          inline  flag, no lock (never written after building)
//
// Builder steps (with_*) set a part without waiting: call them only while the
// caller holds the one reference to the runtime, before sharing it.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/json.hpp"
#include "qel/base/rt_sync.hpp"
#include "qel/eventlog/event_log.hpp"
#include "qel/engine/agent_basics.hpp"
#include "qel/engine/error.hpp"
#include "qel/engine/idempotency_cache.hpp"
#include "qel/engine/locked.hpp"
#include "qel/engine/policy.hpp"
#include "qel/engine/rate_limit.hpp"
#include "qel/engine/result.hpp"
#include "qel/engine/result_cache.hpp"
#include "qel/engine/run_settings.hpp"
#include "qel/engine/state_store.hpp"
#include "qel/engine/tool_executor.hpp"
#include "qel/engine/tool_registry.hpp"

namespace qel::engine {

// Interfaces of components built above the engine, implemented there.
class InferenceTools;   // the built-in inference tools' way to the inference engine
class MemoryEngine;     // the memory engine with the mutex that guards it, as the tool step and learning hooks use it
class TrajectoryStore;  // writer of trajectory files
class ReplanCallback;   // source of replacement proposals

using SharedEventLog = std::shared_ptr<MutexLocked<eventlog::EventLog>>;
using SharedPolicies = std::shared_ptr<RwLocked<PolicyEngine>>;
using SharedTools = std::shared_ptr<RwLocked<ToolMap>>;

class Runtime {
 public:
  // A runtime with every part new and empty: no tools, policies, events or
  // state, no executor, default replan settings, learning off.
  Runtime();
  static std::shared_ptr<Runtime> create();
  // A runtime that shares these three parts (the very objects) with others,
  // e.g. the agents of one multi-agent run; every other part is new.
  static std::shared_ptr<Runtime> from_shared(std::shared_ptr<StateStore> state, SharedEventLog log,
                                              SharedPolicies policies);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // ---- builder steps (sole holder only; see above)
  Runtime& with_executor(std::shared_ptr<ToolExecutor> executor);
  Runtime& with_cost_budget(CostBudget budget);
  Runtime& with_capabilities(Capabilities capabilities);
  Runtime& with_inference(std::shared_ptr<InferenceTools> inference);
  // Attaches the memory engine and switches learning on.
  Runtime& with_learning(std::shared_ptr<MemoryEngine> memgine);
  Runtime& with_trajectory_store(std::shared_ptr<TrajectoryStore> store);
  Runtime& with_replan_callback(std::shared_ptr<ReplanCallback> callback);

  // ---- operations on a shared runtime
  // Replaces the installed executor (waiting for the slot's lock).
  rt::awaitable<void> set_executor(std::shared_ptr<ToolExecutor> executor);
  // Replaces the replan settings; executions copy them once at their start.
  rt::awaitable<void> set_replan_config(ReplanConfig config);

  // Registers a tool by name alone (ToolSchema::bare).
  rt::awaitable<void> register_tool(std::string name);
  // Applies the schema's cache lifetime and rate limit, then stores the schema
  // under its name (replacing any), one lock at a time. A rate limit that
  // could never let a call through is refused and nothing changes.
  rt::awaitable<std::expected<void, Error>> register_tool_schema(ToolSchema schema);
  // Enters one tool entry into the registry of tool entries, then its schema
  // into the tool map.
  rt::awaitable<void> register_tool_entry(ToolEntry entry);
  // Registers the seven built-in agent tools with their schemas.
  rt::awaitable<void> register_agent_basics();

  // Runs the proposal, and replacement proposals when replanning is set up,
  // and reports every action's outcome in proposal order: never fails. One
  // execution is one task: the runtime must outlive the awaitable. Tools are
  // called with no engine lock held; see executor.hpp.
  rt::awaitable<ProposalResult> execute(ir::ActionProposal proposal);

  // Runs a built-in agent tool on the calling thread. After a successful
  // write_file or edit_file the cached results of the read-only file tools are
  // dropped, so that no later call is answered with the old content.
  rt::awaitable<agent_basics::ToolResult> run_agent_basic(std::string_view tool, const json::Value& params);

  // ---- the parts (see the table above)
  std::shared_ptr<StateStore> state;
  SharedTools tools;
  SharedPolicies policies;
  SharedEventLog log;
  std::shared_ptr<RateLimiter> rate_limiter;
  std::shared_ptr<ResultCache> cache;
  std::shared_ptr<RwLocked<ToolRegistry>> tool_registry;
  MutexLocked<std::shared_ptr<ToolExecutor>> executor;
  MutexLocked<IdempotencyCache> idempotency_cache;
  RwLocked<std::optional<CostBudget>> cost_budget;
  RwLocked<std::optional<Capabilities>> capabilities;
  std::shared_ptr<InferenceTools> inference;
  std::shared_ptr<MemoryEngine> memgine;
  std::shared_ptr<TrajectoryStore> trajectory_store;
  MutexLocked<std::shared_ptr<ReplanCallback>> replan_callback;
  RwLocked<ReplanConfig> replan_config;
  bool learning = false;

 private:
  Runtime(std::shared_ptr<StateStore> state, SharedEventLog log, SharedPolicies policies);
};

}  // namespace qel::engine
