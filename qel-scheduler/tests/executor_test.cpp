// One run of a task: the AgentSpec the agent sees, and the execution recorded for
// answering, error-reporting and failing agents, on a manual clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <sys/stat.h>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/log.hpp"
#include "qel/scheduler/executor.hpp"

namespace qel::scheduler {
namespace {

using multi::AgentResult;

class FakeRunner final : public multi::AgentRunner {
 public:
  FakeRunner(AgentResult reply, std::shared_ptr<time::ManualClock> clock)
      : reply_(std::move(reply)), clock_(std::move(clock)) {}
  rt::awaitable<AgentResult> run(const multi::AgentSpec& spec, const std::string& task, engine::Runtime&,
                                 multi::TaskContext&) override {
    {
      std::lock_guard lock(mu_);
      spec_ = spec;
      task_ = task;
    }
    clock_->advance(std::chrono::milliseconds(1500));  // the agent's own time
    co_return reply_;
  }
  multi::AgentSpec spec_;
  std::string task_;

 private:
  std::mutex mu_;
  AgentResult reply_;
  std::shared_ptr<time::ManualClock> clock_;
};

multi::AgentOutput output(std::string answer, std::optional<std::string> error = std::nullopt) {
  multi::AgentOutput o;
  o.name = "agent";
  o.answer = std::move(answer);
  o.error = std::move(error);
  return o;
}

struct RunCase {
  const char* what;
  AgentResult reply;
  TaskStatus status;
  const char* answer;
  std::optional<std::string> error;
};

TEST(TaskExecutorRunOnce, RecordsTheRun) {
  const RunCase cases[] = {
      {"answers", output("done"), TaskStatus::completed, "done", std::nullopt},
      {"reports an error", output("partial", "tool broke"), TaskStatus::completed, "partial", "tool broke"},
      {"fails", std::unexpected(multi::MultiError::agent_failed("nightly", "Python agent error: boom")),
       TaskStatus::failed, "", multi::MultiError::agent_failed("nightly", "Python agent error: boom").display()},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<time::ManualClock>(*time::parse_rfc3339("2026-03-01T08:00:00Z"));
    auto runner = std::make_shared<FakeRunner>(c.reply, clock);
    TaskExecutor executor(runner, clock);
    Task task = with_system_prompt(new_task("nightly", "tidy up", clock->now()), "be brief");
    task.max_turns = 3;
    task.agent_metadata["k"] = json::Value("v");
    auto x = rt::block_on(executor.run_once(task));
    ASSERT_TRUE(x.has_value()) << c.what;
    EXPECT_EQ(x->execution_id.size(), 10u) << c.what;
    EXPECT_EQ(x->execution_id[8], '-');
    EXPECT_EQ(x->status, c.status) << c.what;
    EXPECT_EQ(x->answer, c.answer) << c.what;
    EXPECT_EQ(x->error, c.error) << c.what;
    EXPECT_EQ(x->started_at.to_rfc3339(), "2026-03-01T08:00:00Z");
    ASSERT_TRUE(x->finished_at.has_value());
    EXPECT_EQ(x->finished_at->to_rfc3339(), "2026-03-01T08:00:01.500Z");
    EXPECT_EQ(x->duration_ms, 1500.0);
    // The task records the run.
    EXPECT_EQ(task.status, c.status);
    EXPECT_EQ(task.run_count, 1u);
    EXPECT_EQ(task.last_run_at, x->started_at);
    ASSERT_EQ(task.executions.size(), 1u);
    EXPECT_EQ(task.executions[0], *x);
    // The agent sees the task's settings and its prompt.
    EXPECT_EQ(runner->task_, "tidy up");
    EXPECT_EQ(runner->spec_.name, "nightly");
    EXPECT_EQ(runner->spec_.system_prompt, "be brief");
    EXPECT_EQ(runner->spec_.max_turns, 3u);
    EXPECT_TRUE(runner->spec_.tools.empty());
    EXPECT_FALSE(runner->spec_.cache_control);
    EXPECT_EQ(runner->spec_.metadata.at("k"), json::Value("v"));
  }
}

// An agent that counts its calls and may act on the first one.
class CountingRunner final : public multi::AgentRunner {
 public:
  explicit CountingRunner(std::shared_ptr<time::ManualClock> clock = nullptr) : clock_(std::move(clock)) {}
  rt::awaitable<AgentResult> run(const multi::AgentSpec&, const std::string&, engine::Runtime&,
                                 multi::TaskContext&) override {
    calls += 1;
    if (clock_) clock_->advance(std::chrono::milliseconds(1500));
    if (on_call) on_call();
    co_return output("ok");
  }
  int calls = 0;
  std::function<void()> on_call;

 private:
  std::shared_ptr<time::ManualClock> clock_;
};

// Waits by moving the manual clock; records what it was asked to wait.
class VirtualWait final : public LoopWait {
 public:
  explicit VirtualWait(std::shared_ptr<time::ManualClock> clock) : clock_(std::move(clock)) {}
  rt::awaitable<bool> wait(time::Duration d, const rt::Event& cancel) override {
    waits.push_back(d);
    if (on_wait) on_wait(waits.size());
    if (cancel.is_set()) co_return true;
    clock_->advance(d);
    co_return false;
  }
  std::vector<time::Duration> waits;
  std::function<void(std::size_t)> on_wait;  // told the number of the wait

 private:
  std::shared_ptr<time::ManualClock> clock_;
};

struct LoopSetup {
  std::shared_ptr<time::ManualClock> clock;
  std::shared_ptr<CountingRunner> runner;
  std::shared_ptr<VirtualWait> wait;
  TaskExecutor executor;
  explicit LoopSetup(const char* start)
      : clock(std::make_shared<time::ManualClock>(*time::parse_rfc3339(start))),
        runner(std::make_shared<CountingRunner>(clock)),
        wait(std::make_shared<VirtualWait>(clock)),
        executor(runner, clock, wait) {}
};

Task scheduled_task(TaskTrigger trigger, const char* schedule) {
  Task t = new_task("loop", "tick", Timestamp::from_unix(0));
  t.trigger = trigger;
  t.schedule = schedule;
  return t;
}

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(TaskExecutorRunLoop, IntervalRunsUpToTheMaximumWithAWaitBetweenRuns) {
  LoopSetup s("2026-03-01T08:00:00Z");
  Task task = scheduled_task(TaskTrigger::interval, "30s");
  rt::Event cancel;
  auto out = rt::block_on(s.executor.run_loop(task, cancel, 3));
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->has_value()) << out->error();
  ASSERT_EQ((*out)->size(), 3u);
  EXPECT_EQ(s.runner->calls, 3);
  EXPECT_EQ(s.wait->waits, (std::vector<time::Duration>{seconds(30), seconds(30)}));
  // Each run starts after the previous run's own time plus the full wait.
  EXPECT_EQ((**out)[1].started_at.to_rfc3339(), "2026-03-01T08:00:31.500Z");
  EXPECT_EQ((**out)[2].started_at.to_rfc3339(), "2026-03-01T08:01:03Z");
  EXPECT_EQ(task.run_count, 3u);
  EXPECT_EQ(task.executions.size(), 3u);
  EXPECT_EQ(task.status, TaskStatus::scheduled);
}

// The process's time zone for one test, restored afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

std::vector<std::string> run_starts(const std::vector<TaskExecution>& runs) {
  std::vector<std::string> out;
  for (const auto& x : runs) out.push_back(x.started_at.to_rfc3339());
  return out;
}

TEST(TaskExecutorRunLoop, CronWaitsUntilTheNextMatchingLocalMinute) {
  ZoneGuard zone("UTC0");
  LoopSetup s("2026-03-01T08:07:20Z");
  Task task = scheduled_task(TaskTrigger::cron, "*/15 * * * *");
  rt::Event cancel;
  auto out = rt::block_on(s.executor.run_loop(task, cancel, 3));
  ASSERT_TRUE(out.has_value() && out->has_value());
  // First run at once; it takes 1.5 s, then the waits reach 08:15:00 and
  // 08:30:00 in slices of at most a minute.
  EXPECT_EQ(run_starts(**out), (std::vector<std::string>{"2026-03-01T08:07:20Z", "2026-03-01T08:15:00Z",
                                                         "2026-03-01T08:30:00Z"}));
  time::Duration total{};
  for (auto d : s.wait->waits) {
    EXPECT_LE(d, kCronWaitSlice);
    EXPECT_GT(d, time::Duration::zero());
    total += d;
  }
  EXPECT_EQ(total, minutes(7) + milliseconds(38'500) + minutes(14) + milliseconds(58'500));
  EXPECT_EQ(s.wait->waits.size(), 8u + 15u);
}

TEST(TaskExecutorRunLoop, CronFollowsTheWallClockWhenItIsSet) {
  ZoneGuard zone("UTC0");
  struct Case {
    const char* what;
    const char* expr;
    const char* start;
    std::size_t jump_at_wait;  // the wall clock moves as this wait begins
    time::Duration jump;
    std::vector<std::string> starts;
  };
  const Case cases[] = {
      {"forward 110 s before 09:00: the 09:00 job runs within a minute of the clock passing it, once",
       "0 9 * * *", "2026-03-01T08:58:00Z", 1, seconds(110),
       {"2026-03-01T08:58:00Z", "2026-03-01T09:00:51.500Z", "2026-03-02T09:00:00Z"}},
      {"back 30 s after the 09:00 run: 09:00 does not run again", "0 9 * * *", "2026-03-01T08:59:58Z", 2,
       seconds(-30), {"2026-03-01T08:59:58Z", "2026-03-01T09:00:00Z", "2026-03-02T09:00:00Z"}},
      {"back 30 s in an every-minute job: each minute once", "* * * * *", "2026-03-01T09:00:10Z", 1,
       seconds(-30), {"2026-03-01T09:00:10Z", "2026-03-01T09:01:00Z", "2026-03-01T09:02:00Z"}},
      {"a suspend of five hours: one late run, then on time", "0 * * * *", "2026-03-01T08:30:00Z", 1,
       std::chrono::hours(5), {"2026-03-01T08:30:00Z", "2026-03-01T13:31:01.500Z", "2026-03-01T14:00:00Z"}},
      {"back four hours: a correction, the schedule starts again from the new time", "0 9 * * *",
       "2026-03-01T08:59:58Z", 2, -std::chrono::hours(4),
       {"2026-03-01T08:59:58Z", "2026-03-01T09:00:00Z", "2026-03-01T09:00:00Z"}},
  };
  for (const auto& c : cases) {
    LoopSetup s(c.start);
    s.wait->on_wait = [&](std::size_t n) {
      if (n == c.jump_at_wait) s.clock->set_now(s.clock->now() + c.jump);
    };
    Task task = scheduled_task(TaskTrigger::cron, c.expr);
    rt::Event cancel;
    auto out = rt::block_on(s.executor.run_loop(task, cancel, 3));
    ASSERT_TRUE(out.has_value() && out->has_value()) << c.what;
    EXPECT_EQ(run_starts(**out), c.starts) << c.what;
    for (auto d : s.wait->waits) EXPECT_LE(d, kCronWaitSlice) << c.what;
  }
}

TEST(TaskExecutorRunLoop, CronDailyJobOnTheDaylightSavingDays) {
  // Central European rules: 02:30 does not exist on 2026-03-29 and happens
  // twice on 2026-10-25. The job runs once on each of those days.
  ZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    const char* start;
    std::vector<std::string> starts;
  };
  const Case cases[] = {
      // At once, then 03:00 CEST (right after the change), then 02:30 CEST.
      {"2026-03-28T12:00:00Z",
       {"2026-03-28T12:00:00Z", "2026-03-29T01:00:00Z", "2026-03-30T00:30:00Z", "2026-03-31T00:30:00Z"}},
      // At once, then 02:30 CEST on both days, then 02:30 CET.
      {"2026-10-23T12:00:00Z",
       {"2026-10-23T12:00:00Z", "2026-10-24T00:30:00Z", "2026-10-25T00:30:00Z", "2026-10-26T01:30:00Z"}},
  };
  for (const auto& c : cases) {
    LoopSetup s(c.start);
    Task task = scheduled_task(TaskTrigger::cron, "30 2 * * *");
    rt::Event cancel;
    auto out = rt::block_on(s.executor.run_loop(task, cancel, 4));
    ASSERT_TRUE(out.has_value() && out->has_value()) << c.start;
    EXPECT_EQ(run_starts(**out), c.starts) << c.start;
  }
}

TEST(TaskExecutorRunLoop, BadScheduleIsRefusedBeforeAnyRun) {
  const std::pair<TaskTrigger, const char*> cases[] = {
      {TaskTrigger::interval, "-5s"},  {TaskTrigger::interval, "soon"},
      {TaskTrigger::interval, "1e300h"}, {TaskTrigger::cron, "61 * * * *"},
      {TaskTrigger::cron, "0 * * *"},  {TaskTrigger::cron, ""},
  };
  for (const auto& [trigger, schedule] : cases) {
    LoopSetup s("2026-03-01T08:00:00Z");
    Task task = scheduled_task(trigger, schedule);
    rt::Event cancel;
    auto out = rt::block_on(s.executor.run_loop(task, cancel, std::nullopt));
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(out->has_value()) << schedule;
    EXPECT_TRUE(out->error().starts_with("invalid schedule")) << out->error();
    EXPECT_EQ(s.runner->calls, 0) << schedule;
    EXPECT_EQ(task.run_count, 0u);
    EXPECT_EQ(task.status, TaskStatus::pending);
  }
}

TEST(TaskExecutorRunLoop, DisabledOrZeroMaximumRunsNothingButOnceAlwaysRuns) {
  struct Case {
    TaskTrigger trigger;
    bool enabled;
    std::optional<std::uint32_t> max;
    int calls;
    TaskStatus status;
  };
  const Case cases[] = {
      {TaskTrigger::interval, false, std::nullopt, 0, TaskStatus::completed},
      {TaskTrigger::interval, true, 0, 0, TaskStatus::scheduled},
      {TaskTrigger::once, false, 0, 1, TaskStatus::completed},
      {TaskTrigger::manual, true, 5, 1, TaskStatus::completed},
  };
  for (const auto& c : cases) {
    LoopSetup s("2026-03-01T08:00:00Z");
    Task task = scheduled_task(c.trigger, "0s");
    task.enabled = c.enabled;
    rt::Event cancel;
    auto out = rt::block_on(s.executor.run_loop(task, cancel, c.max));
    ASSERT_TRUE(out.has_value() && out->has_value());
    EXPECT_EQ(static_cast<int>((*out)->size()), c.calls);
    EXPECT_EQ(s.runner->calls, c.calls);
    EXPECT_TRUE(s.wait->waits.empty());
    EXPECT_EQ(task.status, c.status);
  }
}

TEST(TaskExecutorRunLoop, CancellationEndsTheWaitOfAnEndlessLoop) {
  // Real timers with an hour's interval: only the cancellation can end it.
  auto sink = std::make_shared<log::CaptureSink>();
  log::ScopedSink scoped(sink);
  auto runner = std::make_shared<CountingRunner>();
  TaskExecutor executor(runner);
  rt::Event cancel;
  runner->on_call = [&] { cancel.set(); };
  Task task = scheduled_task(TaskTrigger::interval, "1h");
  auto out = rt::block_on(executor.run_loop(task, cancel, std::nullopt));
  ASSERT_TRUE(out.has_value() && out->has_value());
  EXPECT_EQ((*out)->size(), 1u);
  EXPECT_EQ(runner->calls, 1);
  EXPECT_EQ(task.status, TaskStatus::scheduled);
  auto events = sink->events_with_message("task cancelled");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "qel_scheduler::executor");
  ASSERT_NE(events[0].field("task_id"), nullptr);
}

TEST(TaskExecutorRunLoop, StoppingTheDrivingCallEndsTheLoopWithItsRuns) {
  // What Ctrl-C does to a blocking entry: the driven work is cancelled.
  auto sink = std::make_shared<log::CaptureSink>();
  log::ScopedSink scoped(sink);
  auto runner = std::make_shared<CountingRunner>();
  TaskExecutor executor(runner);
  rt::StopSource stop;
  runner->on_call = [&] { stop.request_stop(); };
  rt::Event cancel;
  Task task = scheduled_task(TaskTrigger::interval, "1h");
  auto out = rt::block_on(executor.run_loop(task, cancel, std::nullopt), stop);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ((*out)->size(), 1u);
  EXPECT_EQ(runner->calls, 1);
  EXPECT_EQ(sink->events_with_message("task cancelled").size(), 1u);
}

class WatchedFile {
 public:
  WatchedFile()
      : dir_(std::filesystem::temp_directory_path() / ("qel-watch-" + std::to_string(::getpid()) + "-" +
                                                       std::to_string(counter_++))) {
    std::filesystem::create_directories(dir_);
  }
  ~WatchedFile() { std::filesystem::remove_all(dir_); }
  std::string path() const { return (dir_ / "watched.txt").string(); }
  void write(const std::string& text) const { std::ofstream(path(), std::ios::binary | std::ios::trunc) << text; }
  void remove() const { std::filesystem::remove(path()); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path dir_;
};

TEST(FileFingerprint, IsSipHash13OfLengthAndContent) {
  // Reference digests: CPython's own SipHash-1-3 with a zero key (hash() of
  // bytes under PYTHONHASHSEED=0) of the 8-byte little-endian length + content.
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"", 0xbd60acb658c79e45ULL},
      {"hello", 0x875d2e6a522e4e9cULL},
      {std::string(100, 'a'), 0x292a009a4c662efULL},
  };
  for (const auto& [content, digest] : cases) {
    WatchedFile f;
    f.write(content);
    EXPECT_EQ(file_fingerprint(f.path()), digest) << content;
  }
}

TEST(FileFingerprint, AFileLargerThanTheReadBufferIsHashedWhole) {
  // Same reference as above; 200,003 bytes cross several reads and end
  // inside an 8-byte word.
  std::string content(200003, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7) % 251);
  WatchedFile f;
  f.write(content);
  EXPECT_EQ(file_fingerprint(f.path()), 0x7769df71d7d98919ULL);
}

TEST(FileFingerprint, WhatIsNotARegularFileHasNone) {
  // A named pipe would block the read for ever and /dev/zero never ends:
  // neither is read, both count as unreadable.
  WatchedFile f;
  ASSERT_EQ(::mkfifo(f.path().c_str(), 0600), 0);
  EXPECT_EQ(file_fingerprint(f.path()), std::nullopt);
  EXPECT_EQ(file_fingerprint("/dev/zero"), std::nullopt);
  EXPECT_EQ(file_fingerprint(std::filesystem::path(f.path()).parent_path().string()), std::nullopt);
}

TEST(FileFingerprint, FollowsTheContent) {
  WatchedFile f;
  EXPECT_EQ(file_fingerprint(f.path()), std::nullopt);
  f.write("");
  auto empty = file_fingerprint(f.path());
  ASSERT_TRUE(empty.has_value());
  f.write("hello");
  auto hello = file_fingerprint(f.path());
  ASSERT_TRUE(hello.has_value());
  EXPECT_NE(hello, empty);
  f.write("hellp");
  EXPECT_NE(file_fingerprint(f.path()), hello);
  f.write("hello");
  EXPECT_EQ(file_fingerprint(f.path()), hello);
  // Longer than one 8-byte block, and differing only in the last byte.
  f.write(std::string(100, 'a'));
  auto a = file_fingerprint(f.path());
  f.write(std::string(99, 'a') + "b");
  EXPECT_NE(file_fingerprint(f.path()), a);
}

TEST(TaskExecutorRunLoop, FileWatchRunsOncePerChangeSeenAtACheck) {
  auto sink = std::make_shared<log::CaptureSink>();
  log::ScopedSink scoped(sink);
  LoopSetup s("2026-03-01T08:00:00Z");
  WatchedFile f;
  Task task = scheduled_task(TaskTrigger::file_watch, "");
  task.watch_path = f.path();
  rt::Event cancel;
  // What happens to the file before each check.
  s.wait->on_wait = [&](std::size_t n) {
    switch (n) {
      case 1: f.write("v1"); break;                  // created: a run
      case 2: break;                                 // unchanged
      case 3: f.write("v2"); break;                  // modified: a run
      case 4: f.write("v3"); f.write("v2"); break;   // modified and reverted: no run
      case 5: f.remove(); break;                     // deleted: a run
      case 6: break;                                 // still gone
      case 7: f.write("v2"); break;                  // back again: a run
      default: cancel.set(); break;
    }
  };
  auto out = rt::block_on(s.executor.run_loop(task, cancel, std::nullopt));
  ASSERT_TRUE(out.has_value() && out->has_value());
  EXPECT_EQ((*out)->size(), 4u);
  EXPECT_EQ(s.runner->calls, 4);
  EXPECT_EQ(s.wait->waits, std::vector<time::Duration>(8, seconds(2)));
  EXPECT_EQ(task.status, TaskStatus::completed);
  EXPECT_EQ(sink->events_with_message("file watch cancelled").size(), 1u);
}

TEST(TaskExecutorRunLoop, FileWatchEndsAtTheMaximumOrWhenDisabled) {
  struct Case {
    bool enabled;
    std::optional<std::uint32_t> max;
    int calls;
    std::size_t waits;
  };
  const Case cases[] = {{true, 2, 2, 2}, {true, 0, 0, 0}, {false, std::nullopt, 0, 0}};
  for (const auto& c : cases) {
    LoopSetup s("2026-03-01T08:00:00Z");
    WatchedFile f;
    Task task = scheduled_task(TaskTrigger::file_watch, "");
    task.watch_path = f.path();
    task.enabled = c.enabled;
    s.wait->on_wait = [&](std::size_t n) { f.write("v" + std::to_string(n)); };
    rt::Event cancel;
    auto out = rt::block_on(s.executor.run_loop(task, cancel, c.max));
    ASSERT_TRUE(out.has_value() && out->has_value());
    EXPECT_EQ(s.runner->calls, c.calls);
    EXPECT_EQ(s.wait->waits.size(), c.waits);
    EXPECT_EQ(task.status, TaskStatus::completed);
  }
}

TEST(TaskExecutorRunLoop, FileWatchRefusesWhatIsNotARegularFile) {
  WatchedFile f;
  ASSERT_EQ(::mkfifo(f.path().c_str(), 0600), 0);
  const std::string folder = std::filesystem::path(f.path()).parent_path().string();
  const std::pair<std::string, std::string> cases[] = {
      {f.path(), "watch_path '" + f.path() + "': not a regular file (a named pipe)"},
      {"/dev/zero", "watch_path '/dev/zero': not a regular file (a character device)"},
      {folder, "watch_path '" + folder + "': Is a directory (os error 21)"},
  };
  for (const auto& [path, message] : cases) {
    LoopSetup s("2026-03-01T08:00:00Z");
    Task task = scheduled_task(TaskTrigger::file_watch, "");
    task.watch_path = path;
    rt::Event cancel;
    auto out = rt::block_on(s.executor.run_loop(task, cancel, 1));
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(out->has_value()) << path;
    EXPECT_EQ(out->error(), message);
    EXPECT_EQ(s.runner->calls, 0);
    EXPECT_TRUE(s.wait->waits.empty());
  }
}

}  // namespace
}  // namespace qel::scheduler
