// Scheduled tasks as module functions: create_task builds a new task's JSON,
// run_task runs one and run_task_loop runs one as its trigger says (both
// without the interpreter lock) with the Python agent function,
// ensure_dream_task makes sure the stored consolidation task exists.
// create_task keeps the lock: it waits on nothing. ensure_dream_task reads and
// writes the task folder, and waits for the folder's lock that other processes
// share, without it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "qel/base/rt_sync.hpp"

#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/log.hpp"
#include "qel/scheduler/executor.hpp"
#include "qel/scheduler/schedule.hpp"
#include "qel/scheduler/task.hpp"
#include "qel/scheduler/task_store.hpp"
#include "args.hpp"
#include "block_on.hpp"
#include "callbacks.hpp"
#include "entries.hpp"
#include "functions.hpp"
#include "py_agent_runner.hpp"
#include "trampoline.hpp"

namespace qel::ffi::functions {

namespace {

// The executor and the task live in the coroutine's frame for the whole run.
rt::awaitable<scheduler::TaskExecution> run_one(std::shared_ptr<scheduler::TaskExecutor> executor,
                                                std::shared_ptr<scheduler::Task> task) {
  co_return co_await executor->run_once(*task);
}

struct LoopRun {
  std::shared_ptr<scheduler::TaskExecutor> executor;
  std::shared_ptr<scheduler::Task> task;
  std::optional<std::uint32_t> max_iterations;
};

// The loop's cancellation event lives in the frame and is never set: a loop
// started from Python ends by its maximum, by the task being disabled, or by
// Ctrl-C, which cancels this work at its wait.
rt::awaitable<std::expected<std::vector<scheduler::TaskExecution>, std::string>> run_loop(LoopRun run) {
  rt::Event cancel;
  co_return co_await run.executor->run_loop(*run.task, cancel, run.max_iterations);
}

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace

PyResult<Ref> create_task(PyObject*, PyObject* args, PyObject* kwargs) {
  auto a = read_args<Text, Text, Opt<Text>, Opt<Text>, Opt<Text>>(entries::kCreateTask, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto& [name, prompt, trigger, schedule, system_prompt] = *a;
  // A schedule its loop could not read is refused now, in the loop's words,
  // rather than when the task is first run.
  if (trigger && schedule) {
    const auto t = scheduler::trigger_from_text(*trigger);
    if (t == scheduler::TaskTrigger::interval || t == scheduler::TaskTrigger::cron) {
      if (auto ok = scheduler::parse_schedule(t, *schedule); !ok) {
        return std::unexpected(PyError::value_error(std::move(ok).error()));
      }
    }
  }
  auto out = scheduler::build_task_json(name, prompt, view(trigger), view(schedule), view(system_prompt));
  if (!out) return std::unexpected(PyError::runtime_error(std::move(out).error()));
  return to_py_str(*out);
}

PyResult<Ref> run_task(PyObject*, PyObject* args, PyObject* kwargs) {
  auto a = read_args<Text, Opt<Object>>(entries::kRunTask, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto& [task_json, agent_fn] = *a;
  auto task = scheduler::parse_task(task_json);
  if (!task) return std::unexpected(PyError::value_error("invalid task JSON: " + task.error().to_string()));
  auto fn = resolve_agent_function(agent_fn ? agent_fn->get() : nullptr);
  if (!fn) return std::unexpected(std::move(fn).error());
  auto runner = std::make_shared<PyAgentRunner>(std::move(*fn));
  auto executor = std::make_shared<scheduler::TaskExecutor>(runner);
  scheduler::TaskExecution x =
      block_on_without_gil(run_one(std::move(executor), std::make_shared<scheduler::Task>(std::move(*task))));
  if (auto failure = runner->internal_failure()) throw std::move(*failure);
  return to_py_str(json::to_string(x));
}

PyResult<Ref> run_task_loop(PyObject*, PyObject* args, PyObject* kwargs) {
  auto a = read_args<Text, Opt<Object>, Opt<U32>>(entries::kRunTaskLoop, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto& [task_json, agent_fn, max_iterations] = *a;
  auto task = scheduler::parse_task(task_json);
  if (!task) return std::unexpected(PyError::value_error("invalid task JSON: " + task.error().to_string()));
  auto fn = resolve_agent_function(agent_fn ? agent_fn->get() : nullptr);
  if (!fn) return std::unexpected(std::move(fn).error());
  auto runner = std::make_shared<PyAgentRunner>(std::move(*fn));
  LoopRun run{std::make_shared<scheduler::TaskExecutor>(runner),
              std::make_shared<scheduler::Task>(std::move(*task)), max_iterations};
  auto out = block_on_without_gil(run_loop(std::move(run)));
  if (auto failure = runner->internal_failure()) throw std::move(*failure);
  if (!out) return std::unexpected(PyError::value_error(std::move(out).error()));
  return to_py_str(json::to_string(*out));
}

PyResult<Ref> ensure_dream_task(PyObject*) {
  auto dir = scheduler::tasks_dir();
  if (!dir) {
    // No home folder: nothing can be stored, reported like any failed save.
    QEL_WARN("qel_scheduler::dream", "failed to create dream task: " + dir.error());
    return to_py_bool(false);
  }
  bool created = false;
  {
    GilRelease released;
    created = scheduler::TaskStore(std::move(*dir)).ensure_dream_task();
    released.restore();
  }
  return to_py_bool(created);
}

}  // namespace qel::ffi::functions
