#pragma once
// Running a task: one agent call with the task's prompt, recorded as a
// TaskExecution on the task (status, last run, run count, executions). The
// task is changed in memory only; nothing is stored.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel/base/rt.hpp"
#include "qel/base/rt_sync.hpp"
#include "qel/base/time.hpp"
#include "qel/multi/agent_runner.hpp"
#include "qel/scheduler/task.hpp"

namespace qel::scheduler {

// How a loop waits between runs. The real one sleeps on the runtime's timers;
// tests hand in one that moves a manual clock instead.
class LoopWait {
 public:
  virtual ~LoopWait() = default;
  // Waits for `d`, or less when `cancel` is set first. True when the loop is
  // to end: `cancel` was set, or the waiting coroutine was cancelled (Ctrl-C
  // in the caller of a blocking entry).
  virtual rt::awaitable<bool> wait(time::Duration d, const rt::Event& cancel) = 0;
};

// The runtime's timers.
std::shared_ptr<LoopWait> timer_wait();

// The longest single wait of a cron loop: the wall clock is read again after
// each, so a clock that was set, or a machine that slept, is noticed within
// this time.
inline constexpr time::Duration kCronWaitSlice = std::chrono::minutes(1);
// A wall clock set back by more than this is a correction: a cron loop starts
// its schedule again from the new time (minutes it already ran may run
// again). A smaller step back never makes a minute run twice.
inline constexpr time::Duration kCronClockReset = std::chrono::hours(3);

// The wait between two checks of a watched file.
inline constexpr time::Duration kFileCheckPeriod = std::chrono::seconds(2);

// SipHash-1-3 (both keys zero) of the file's length as a little-endian u64
// followed by its content; nullopt when the file cannot be read. Only
// equality of two fingerprints means anything.
std::optional<std::uint64_t> file_fingerprint(const std::string& path);

// Why `path` cannot be watched: it names a named pipe, device, socket or
// folder ("watch_path '<path>': not a regular file (a named pipe)"); nothing
// for a regular file, and nothing for a missing or unreadable one, which is
// watched until it can be read.
std::optional<std::string> refuse_unwatchable(const std::string& path);

class TaskExecutor {
 public:
  // Every run of this executor shares one state store, event log and policy
  // list (its AgentEnv). The clock stamps start and finish times and is the
  // "now" a cron schedule counts from; `wait` is how loops wait.
  explicit TaskExecutor(multi::SharedRunner runner,
                        std::shared_ptr<const time::Clock> clock = time::system_clock(),
                        std::shared_ptr<LoopWait> wait = timer_wait());

  // Runs the task once, whatever its trigger and `enabled`; a failed agent
  // call gives a failed execution, never an error. The caller keeps `task`
  // alive and untouched until the awaitable ends.
  rt::awaitable<TaskExecution> run_once(Task& task) const;

  // Runs the task as its trigger says and returns the executions in run
  // order. once and manual: one run, whatever `enabled`, the maximum and the
  // signal. interval and cron: the schedule is read first, and a schedule
  // that does not read is refused ("invalid schedule ...") with nothing run;
  // then a run at once and, while the task is enabled and the maximum (if
  // any) is not reached, a wait (the interval, or until the next matching
  // local minute) and the next run. A cron loop waits in slices of at most
  // kCronWaitSlice and reads the wall clock after each: a run is due when the
  // clock has reached a matching minute after the one the last run was for,
  // so a clock set forward runs the job it jumped over once, late, and a
  // clock set back does not run a minute again. Setting `cancel` (or cancelling the
  // coroutine) ends the loop at its next wait, logged as "task cancelled".
  // file_watch: the watched file is checked every 2 seconds (nothing runs at
  // the start), and each check that finds it changed (content differs,
  // created, or gone) makes one run; cancellation is logged as "file watch
  // cancelled".
  rt::awaitable<std::expected<std::vector<TaskExecution>, std::string>> run_loop(
      Task& task, const rt::Event& cancel, std::optional<std::uint32_t> max_iterations) const;

 private:
  multi::SharedRunner runner_;
  multi::AgentEnv env_;
  std::shared_ptr<const time::Clock> clock_;
  std::shared_ptr<LoopWait> wait_;
};

}  // namespace qel::scheduler
