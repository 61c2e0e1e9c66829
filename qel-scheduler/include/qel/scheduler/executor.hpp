#pragma once
// Running a task: one agent call with the task's prompt, recorded as a
// TaskExecution on the task (status, last run, run count, executions). The
// task is changed in memory only; nothing is stored.
#include <memory>

#include "qel/base/rt.hpp"
#include "qel/base/time.hpp"
#include "qel/multi/agent_runner.hpp"
#include "qel/scheduler/task.hpp"

namespace qel::scheduler {

class TaskExecutor {
 public:
  // Every run of this executor shares one state store, event log and policy
  // list (its AgentEnv). The clock stamps start and finish times.
  explicit TaskExecutor(multi::SharedRunner runner,
                        std::shared_ptr<const time::Clock> clock = time::system_clock());

  // Runs the task once, whatever its trigger and `enabled`; a failed agent
  // call gives a failed execution, never an error. The caller keeps `task`
  // alive and untouched until the awaitable ends.
  rt::awaitable<TaskExecution> run_once(Task& task) const;

 private:
  multi::SharedRunner runner_;
  multi::AgentEnv env_;
  std::shared_ptr<const time::Clock> clock_;
};

}  // namespace qel::scheduler
