// Fuzz target: the scheduler's readers of stored and user-given text. The first
// byte picks the reader, the rest is its input: a task record, an execution
// record, an interval, a cron expression (and its next run from a fixed time),
// or a schedule for the interval and cron triggers. Every input gives a value
// or an error with a message; a parsed task writes back to a record that
// reads again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qel/base/json.hpp"
#include "qel/base/time.hpp"
#include "qel/scheduler/schedule.hpp"
#include "qel/scheduler/task.hpp"

namespace sc = qel::scheduler;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto task = sc::parse_task(text);
      if (task) {
        auto again = sc::parse_task(qel::json::to_string(*task));
        if (!again) std::abort();
      }
      break;
    }
    case 1:
      (void)sc::parse_task_execution(text);
      break;
    case 2: {
      auto d = sc::parse_interval(text);
      if (d ? d->count() < 0 : d.error().empty()) std::abort();
      break;
    }
    case 3: {
      auto cron = sc::CronExpr::parse(text);
      if (!cron) {
        if (cron.error().empty()) std::abort();
        break;
      }
      const auto from = qel::time::Timestamp::from_unix(1'767'225'600);  // 2026-01-01T00:00:00Z
      auto next = cron->next_after(from);
      if (next && *next <= from) std::abort();
      (void)cron->matches(0, 0, 1, 1, 0);
      break;
    }
    default:
      for (auto trigger : {sc::TaskTrigger::interval, sc::TaskTrigger::cron, sc::TaskTrigger::file_watch}) {
        auto s = sc::parse_schedule(trigger, text);
        if (!s && s.error().empty()) std::abort();
      }
  }
  return 0;
}
