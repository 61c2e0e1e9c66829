// One run of a task: the spec the agent sees, and the execution recorded for
// answering, error-reporting and failing agents, on a manual clock.
#include <gtest/gtest.h>

#include <mutex>

#include "qel/scheduler/executor.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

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

}  // namespace
}  // namespace qel::scheduler
