// TaskExecutor: running scheduled tasks, once or in a loop of timers and
// file watches, each run recorded on its task.
#include "qel/scheduler/executor.hpp"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <variant>

#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/id.hpp"
#include "qel/base/log.hpp"
#include "qel/base/user_file.hpp"
#include "qel/scheduler/schedule.hpp"

namespace qel::scheduler {

namespace {
constexpr const char* kTarget = "qel_scheduler::executor";

// Timers cannot hold a wait near the limit of the steady clock; a century is
// as good as forever.
constexpr time::Duration kLongestWait = std::chrono::hours(24 * 365 * 100);

class TimerWait final : public LoopWait {
 public:
  rt::awaitable<bool> wait(time::Duration d, const rt::Event& cancel) override {
    if (cancel.is_set()) co_return true;
    try {
      auto set = co_await rt::with_timeout(cancel.wait(), std::clamp(d, time::Duration::zero(), kLongestWait));
      co_return set.has_value();
    } catch (const boost::system::system_error&) {
      // The loop itself was cancelled (the blocking entry was interrupted).
      co_return true;
    }
  }
};

Timestamp start_of_minute(Timestamp t) {
  const std::int64_t s = t.unix_seconds();
  return Timestamp::from_unix(s - ((s % 60) + 60) % 60);
}

struct SipHash13 {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;  // keys zero: the constants themselves

  void round() {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// SipHash-1-3 over a message fed in pieces of any size: whole 8-byte words are
// compressed as they fill, so memory stays one word whatever the length.
class StreamingSipHash {
 public:
  void update(const char* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      word_ |= std::uint64_t(static_cast<unsigned char>(data[i])) << (8 * fill_);
      ++length_;
      if (++fill_ == 8) {
        state_.compress(word_);
        word_ = 0;
        fill_ = 0;
      }
    }
  }
  std::uint64_t finish() {
    state_.compress(word_ | (std::uint64_t(length_ & 0xff) << 56));
    state_.v2 ^= 0xff;
    state_.round();
    state_.round();
    state_.round();
    return state_.v0 ^ state_.v1 ^ state_.v2 ^ state_.v3;
  }

 private:
  SipHash13 state_;
  std::uint64_t word_ = 0;
  unsigned fill_ = 0;
  std::uint64_t length_ = 0;
};

// How often a file that changes while it is hashed is read again before the
// last reading is taken as it is.
constexpr int kFingerprintAttempts = 3;

}  // namespace

std::optional<std::uint64_t> file_fingerprint(const std::string& path) {
  // Only a regular file is read (a pipe would block, a device never end), and
  // it is hashed as it streams by, so a file of any size takes one buffer.
  auto file = open_regular_file(path);
  if (!file) return std::nullopt;
  std::uint64_t result = 0;
  for (int attempt = 0; attempt < kFingerprintAttempts; ++attempt) {
    struct stat st {};
    if (::fstat(file->fd(), &st) != 0 || ::lseek(file->fd(), 0, SEEK_SET) != 0) return std::nullopt;
    // The hashed message is the length (u64, little-endian), then the bytes;
    // the length comes first, so it is taken from fstat and checked against
    // the bytes read at the end.
    const auto declared = static_cast<std::uint64_t>(st.st_size);
    StreamingSipHash hash;
    char len[8];
    for (int k = 0; k < 8; ++k) len[k] = static_cast<char>((declared >> (8 * k)) & 0xff);
    hash.update(len, sizeof len);
    std::uint64_t read_bytes = 0;
    std::vector<char> buf(1 << 16);
    for (;;) {
      auto n = file->read_some(buf.data(), buf.size());
      if (!n) return std::nullopt;
      if (*n == 0) break;
      hash.update(buf.data(), *n);
      read_bytes += *n;
    }
    result = hash.finish();
    // A file that changed size while it was read: read it again, since the
    // length at the front did not match the bytes.
    if (read_bytes == declared) break;
  }
  return result;
}

std::optional<std::string> refuse_unwatchable(const std::string& path) {
  auto file = open_regular_file(path);
  if (file) return std::nullopt;
  const FileError& e = file.error();
  if (e.fault == FileFault::not_regular || (e.fault == FileFault::os && e.errnum == EISDIR)) {
    return "watch_path " + e.message();
  }
  return std::nullopt;
}

std::shared_ptr<LoopWait> timer_wait() {
  static const auto wait = std::make_shared<TimerWait>();
  return wait;
}

TaskExecutor::TaskExecutor(multi::SharedRunner runner, std::shared_ptr<const time::Clock> clock,
                           std::shared_ptr<LoopWait> wait)
    : runner_(std::move(runner)), env_(multi::AgentEnv::create()), clock_(std::move(clock)), wait_(std::move(wait)) {}

rt::awaitable<std::expected<std::vector<TaskExecution>, std::string>> TaskExecutor::run_loop(
    Task& task, const rt::Event& cancel, std::optional<std::uint32_t> max_iterations) const {
  std::vector<TaskExecution> out;
  if (task.trigger == TaskTrigger::once || task.trigger == TaskTrigger::manual) {
    out.push_back(co_await run_once(task));
    co_return out;
  }
  if (task.trigger == TaskTrigger::file_watch) {
    // A named pipe, a device or a folder is never a file whose content could
    // change: refused at once rather than watched for ever. A missing file is
    // watched until it appears.
    if (auto refused = refuse_unwatchable(task.watch_path)) co_return std::unexpected(std::move(*refused));
    std::uint32_t count = 0;
    auto last = file_fingerprint(task.watch_path);
    task.status = TaskStatus::scheduled;
    while (task.enabled && (!max_iterations || count < *max_iterations)) {
      if (co_await wait_->wait(kFileCheckPeriod, cancel)) {
        QEL_INFO(kTarget, "file watch cancelled", {"task_id", task.id});
        break;
      }
      // Changed content, a file that appeared and a file that went all count.
      auto now = file_fingerprint(task.watch_path);
      if (now != last) {
        last = now;
        out.push_back(co_await run_once(task));
        ++count;
      }
    }
    task.status = TaskStatus::completed;
    co_return out;
  }
  // The schedule is read in full before anything runs.
  auto schedule = parse_schedule(task.trigger, task.schedule);
  if (!schedule) co_return std::unexpected(std::move(schedule).error());

  std::uint32_t count = 0;
  task.status = TaskStatus::scheduled;
  if (const auto* interval = std::get_if<time::Duration>(&*schedule)) {
    while (task.enabled && (!max_iterations || count < *max_iterations)) {
      out.push_back(co_await run_once(task));
      ++count;
      if (max_iterations && count >= *max_iterations) break;
      if (co_await wait_->wait(*interval, cancel)) {
        QEL_INFO(kTarget, "task cancelled", {"task_id", task.id});
        break;
      }
    }
    task.status = task.enabled ? TaskStatus::scheduled : TaskStatus::completed;
    co_return out;
  }

  // cron: the wall clock is read again after every slice of waiting, so a
  // clock that is set, or a machine that slept, is noticed within a slice.
  // Each run is for one matching minute, and the next is looked for after
  // that minute, so no minute runs twice when the clock goes back.
  const CronExpr& cron = std::get<CronExpr>(*schedule);
  Timestamp ran_for{};  // the minute the last run was for
  std::optional<Timestamp> due;
  while (task.enabled && (!max_iterations || count < *max_iterations)) {
    TaskExecution x = co_await run_once(task);
    out.push_back(x);
    ++count;
    if (max_iterations && count >= *max_iterations) break;
    // The first run, at once, stands for the minute it started in; later
    // runs for the minute they were due.
    ran_for = due ? *due : start_of_minute(x.started_at);
    due = cron.next_after(std::max(ran_for, clock_->now()));
    bool cancelled = false;
    while (true) {
      const auto now = clock_->now();
      // A clock set back by hours is a correction, not a repeat of the same
      // minutes: as the classic cron does, the schedule starts again from
      // the new time.
      if (now + kCronClockReset < ran_for) {
        ran_for = now;
        due = cron.next_after(now);
      }
      if (due && now >= *due) break;
      // A minute that never comes (say 30 February): nothing more will run,
      // but the clock is still watched.
      const time::Duration d = due ? std::min<time::Duration>(*due - now, kCronWaitSlice) : kCronWaitSlice;
      if (co_await wait_->wait(d, cancel)) {
        cancelled = true;
        break;
      }
    }
    if (cancelled) {
      QEL_INFO(kTarget, "task cancelled", {"task_id", task.id});
      break;
    }
  }
  task.status = task.enabled ? TaskStatus::scheduled : TaskStatus::completed;
  co_return out;
}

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
