#include "qel/scheduler/executor.hpp"

#include <chrono>
#include <utility>

#include "qel/base/id.hpp"
#include "qel/base/log.hpp"

// GCC 12 pairs Asio's coroutine frame operator delete with the global operator new
// after inlining and warns of a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qel::scheduler {

namespace {
constexpr const char* kTarget = "qel_scheduler::executor";
}  // namespace

TaskExecutor::TaskExecutor(multi::SharedRunner runner, std::shared_ptr<const time::Clock> clock)
    : runner_(std::move(runner)), env_(multi::AgentEnv::create()), clock_(std::move(clock)) {}

rt::awaitable<TaskExecution> TaskExecutor::run_once(Task& task) const {
  TaskExecution x;
  x.execution_id = uuid_v4().substr(0, 10);
  x.started_at = clock_->now();
  task.status = TaskStatus::running;

  multi::AgentSpec spec;
  spec.name = task.name;
  spec.system_prompt = task.system_prompt;
  spec.max_turns = task.max_turns;
  spec.metadata = std::map<std::string, json::Value>(task.agent_metadata.begin(), task.agent_metadata.end());
  spec.cache_control = false;
  auto runtime = env_.runtime();
  multi::TaskContext context;

  const auto start = clock_->monotonic();
  multi::AgentResult result = co_await runner_->run(spec, task.prompt, *runtime, context);
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->monotonic() - start);
  const double ms = static_cast<double>(elapsed.count()) / 1e6;

  x.finished_at = clock_->now();
  x.duration_ms = ms;
  if (result) {
    x.status = TaskStatus::completed;
    x.answer = std::move(result->answer);
    x.error = std::move(result->error);
    QEL_INFO(kTarget, "task completed", {"task_id", task.id}, {"task_name", task.name}, {"duration_ms", ms});
  } else {
    x.status = TaskStatus::failed;
    x.error = result.error().display();
    QEL_WARN(kTarget, "task failed", {"task_id", task.id}, {"task_name", task.name}, {"error", *x.error});
  }
  task.last_run_at = x.started_at;
  if (task.run_count < UINT32_MAX) task.run_count += 1;
  task.status = x.status;
  task.executions.push_back(x);
  co_return x;
}

}  // namespace qel::scheduler
