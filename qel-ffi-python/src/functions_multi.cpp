// The multi-agent pattern functions: run_swarm, run_pipeline, run_supervisor,
// run_map_reduce and run_vote. Each reads its Python arguments, picks the
// agent function (the given one, else the registered one) before any JSON is
// read, and runs the pattern without the interpreter lock.
#include <chrono>

#include <fmt/format.h>

#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/log.hpp"
#include "qel/ffi_common/multi.hpp"
#include "args.hpp"
#include "block_on.hpp"
#include "callbacks.hpp"
#include "entries.hpp"
#include "functions.hpp"
#include "py_agent_runner.hpp"
#include "py_call_lane.hpp"
#include "trampoline.hpp"

namespace qel::ffi {

namespace {

constexpr const char* kRunnerTarget = "qel_ffi::agent_runner";
constexpr const char* kResumed = "Python agent error: the run was stopped by an internal failure";
// How often an agent call held back looks for room again.
constexpr std::chrono::milliseconds kRoomCheck{10};

PyResult<std::shared_ptr<PyAgentRunner>> pick_runner(const std::optional<Ref>& given) {
  auto fn = resolve_agent_function(given ? given->get() : nullptr);
  if (!fn) return std::unexpected(std::move(fn).error());
  return std::make_shared<PyAgentRunner>(std::move(*fn));
}

// Runs the pattern without the lock and turns its answer into a str or a
// RuntimeError; an internal failure that an agent call resumed unwinds instead.
PyResult<Ref> finish(rt::awaitable<ffi_common::MultiAnswer> work, const PyAgentRunner& runner) {
  ffi_common::MultiAnswer answer = block_on_without_gil(std::move(work));
  if (auto failure = runner.internal_failure()) throw std::move(*failure);
  if (!answer) return std::unexpected(PyError::runtime_error(std::move(answer).error()));
  return to_py_str(*answer);
}

}  // namespace

rt::awaitable<multi::AgentResult> PyAgentRunner::run(const multi::AgentSpec& spec, const std::string& task,
                                                     engine::Runtime&, multi::TaskContext&) {
  return call(shared_, spec.name, multi::to_json(spec), task);
}

rt::awaitable<multi::AgentResult> PyAgentRunner::call(std::shared_ptr<Shared> shared, std::string name,
                                                      std::string spec_json, std::string task) {
  auto agent_error = [&](std::string message) {
    return std::unexpected(multi::MultiError::agent_failed(name, std::move(message)));
  };
  {
    std::lock_guard lock(shared->mu);
    if (shared->failure) co_return agent_error(kResumed);
  }
  // While what earlier calls let go of waits for the release thread beyond
  // its bound, the call waits for room before it starts (the run holds no
  // lock across its agents' calls).
  while (release_queue_full()) co_await rt::sleep_for(kRoomCheck);
  // The blocking job holds its own share: an abandoned call may outlive us.
  // (Named in a statement of its own: GCC 12 destroys a capturing lambda
  // written inside a co_await expression twice.)
  auto job = call_in_lane(
      [shared, spec_json = std::move(spec_json), task = std::move(task)] {
        ForMainCall owner(shared->main_call);
        return call_with_texts(shared->fn.get(), spec_json, task);
      },
      CallKind::agent);
  auto answer = co_await std::move(job);
  if (!answer) {
    if (answer.error().code == rt::ErrorCode::pool_exhausted) {
      // The run goes on without this agent; whoever runs so many agents at
      // once should hear of it, not only find it among the outputs.
      QEL_WARN(kRunnerTarget, "agent call refused", {"agent", name}, {"reason", answer.error().message});
    }
    co_return agent_error(fmt::format("Python agent error: {}", answer.error().message));
  }
  if (!*answer) {
    CallbackFailure& failure = answer->error();
    if (failure.internal) {
      std::lock_guard lock(shared->mu);
      if (!shared->failure) shared->failure = std::move(failure.internal);
      co_return agent_error(kResumed);
    }
    co_return agent_error(fmt::format("Python agent error: {}", failure.description));
  }
  auto output = multi::parse_agent_output(**answer);
  if (!output) co_return agent_error(fmt::format("invalid AgentOutput JSON: {}", output.error().to_string()));
  co_return std::move(*output);
}

namespace functions {

PyResult<Ref> run_swarm(PyObject*, PyObject* args, PyObject* kwargs) {
  auto a = read_args<Text, Text, Text, Opt<Object>, Opt<Text>>(entries::kRunSwarm, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto& [mode, agents, task, agent_fn, synthesizer] = *a;
  auto runner = pick_runner(agent_fn);
  if (!runner) return std::unexpected(std::move(runner).error());
  return finish(ffi_common::multi_run_swarm(std::move(mode), std::move(agents), std::move(task),
                                            std::move(synthesizer), *runner),
                **runner);
}

PyResult<Ref> run_pipeline(PyObject*, PyObject* args, PyObject* kwargs) {
  auto a = read_args<Text, Text, Opt<Object>>(entries::kRunPipeline, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto& [stages, task, agent_fn] = *a;
  auto runner = pick_runner(agent_fn);
  if (!runner) return std::unexpected(std::move(runner).error());
  return finish(ffi_common::multi_run_pipeline(std::move(stages), std::move(task), *runner), **runner);
}

PyResult<Ref> run_supervisor(PyObject*, PyObject* args, PyObject* kwargs) {
  auto a = read_args<Text, Text, Text, U32, Opt<Object>>(entries::kRunSupervisor, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto& [workers, supervisor, task, max_rounds, agent_fn] = *a;
  auto runner = pick_runner(agent_fn);
  if (!runner) return std::unexpected(std::move(runner).error());
  return finish(ffi_common::multi_run_supervisor(std::move(workers), std::move(supervisor), std::move(task),
                                                 max_rounds, *runner),
                **runner);
}

PyResult<Ref> run_map_reduce(PyObject*, PyObject* args, PyObject* kwargs) {
  auto a = read_args<Text, Text, Text, Text, Opt<Object>>(entries::kRunMapReduce, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto& [mapper, reducer, task, items, agent_fn] = *a;
  auto runner = pick_runner(agent_fn);
  if (!runner) return std::unexpected(std::move(runner).error());
  return finish(ffi_common::multi_run_map_reduce(std::move(mapper), std::move(reducer), std::move(task),
                                                 std::move(items), *runner),
                **runner);
}

PyResult<Ref> run_vote(PyObject*, PyObject* args, PyObject* kwargs) {
  auto a = read_args<Text, Text, Opt<Object>, Opt<Text>>(entries::kRunVote, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto& [agents, task, agent_fn, synthesizer] = *a;
  auto runner = pick_runner(agent_fn);
  if (!runner) return std::unexpected(std::move(runner).error());
  return finish(ffi_common::multi_run_vote(std::move(agents), std::move(task), std::move(synthesizer), *runner),
                **runner);
}

}  // namespace functions

}  // namespace qel::ffi
