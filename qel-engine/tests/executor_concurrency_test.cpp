// Concurrent levels, time limits on blocking tools, saturating arithmetic,
// and rollback next to other writers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "executor_fakes.hpp"
#include "qel/engine/blocking_tool_executor.hpp"

namespace json = qel::json;
using namespace qel::engine;
using namespace qel::engine::testing;
using namespace std::chrono_literals;
using Kinds = std::vector<std::string>;

namespace {

// A gate that blocking tools wait on until the test opens it. A test that
// stops before it opens the gate (a failed assertion) must not leave a pool
// thread waiting for ever, and the runtime's end with it: after 60 s the tool
// goes on and fails the test.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 60s, [&] { return open; })) ADD_FAILURE() << "the gate stayed shut for 60 s";
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

// Polls `done` until it holds; false at the deadline, so that the test fails
// instead of hanging (a safety net, not a timing claim).
template <class Cond>
bool eventually(Cond done) {
  return qel::testing::wait_until(done);
}

std::string level_of(int n, const char* tool, const char* behavior) {
  std::string actions;
  for (int i = 0; i < n; ++i) {
    if (i) actions += ",";
    actions += R"({"id":"a)" + std::to_string(i) + R"(","type":"tool_call","tool":")" + tool +
               R"(","parameters":{"i":)" + std::to_string(i) + R"(},"failure_behavior":")" + behavior + R"("})";
  }
  return R"({"id":"wide","actions":[)" + actions + "]}";
}

}  // namespace

// Each blocking tool waits until all 64 are in their calls at once, which
// happens only if the level runs them together; one at a time, the first
// call's wait runs out and it fails (no clock decides the result).
TEST(ExecutorConcurrency, SixtyFourBlockingToolsOfOneLevelRunTogether) {
  constexpr int kTools = 64;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0;
  auto runtime = Runtime::create();
  runtime->with_executor(std::make_shared<BlockingToolExecutor>(
      [&](const std::string&, const json::Value& p) -> std::expected<json::Value, std::string> {
        std::unique_lock lock(mu);
        peak = std::max(peak, ++running);
        cv.notify_all();
        const bool together = cv.wait_for(lock, 30s, [&] { return peak == kTools; });
        --running;
        if (!together) return std::unexpected(std::string("not all the tools were in their calls at once"));
        return p["i"];
      }));
  block(runtime->register_tool("wait"));
  auto result = run(*runtime, proposal(level_of(kTools, "wait", "skip")));
  ASSERT_EQ(result.results.size(), static_cast<std::size_t>(kTools));
  for (int i = 0; i < kTools; ++i) {
    EXPECT_EQ(result.results[i].action_id, "a" + std::to_string(i));
    EXPECT_EQ(result.results[i].status, ActionStatus::succeeded) << result.results[i].error.value_or("");
    EXPECT_EQ(result.results[i].output, json::Value(i));
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(peak, kTools);
}

TEST(ExecutorConcurrency, LevelResultsKeepLevelOrderAndSnapshotsShowTheStateBefore) {
  auto runtime = Runtime::create();
  auto tools = std::make_shared<ScriptedExecutor>();
  runtime->with_executor(tools).with_trajectory_store(std::make_shared<RecordingTrajectories>());
  runtime->state->set("x", 0, "python");
  RecordingTrajectories& store = *std::static_pointer_cast<RecordingTrajectories>(runtime->trajectory_store);
  auto result = run(*runtime, proposal(R"({"id":"p","actions":[
      {"id":"w1","type":"state_write","parameters":{"key":"x","value":1},"failure_behavior":"skip"},
      {"id":"w2","type":"state_write","parameters":{"key":"y","value":2},"failure_behavior":"skip"},
      {"id":"r","type":"state_read","parameters":{"key":"x"},"state_dependencies":["x","y"],"failure_behavior":"skip"}]})"));
  ASSERT_EQ(result.results.size(), 3u);
  EXPECT_EQ(result.results[0].action_id, "w1");
  EXPECT_EQ(result.results[1].action_id, "w2");
  EXPECT_EQ(result.results[2].output, json::Value(1));
  const auto& events = store.records.at(0).events;
  EXPECT_EQ(events[0].state_before, (json::Object{{"x", 0}}));
  EXPECT_EQ(events[1].state_before, json::Object{});  // y had no value before the level
  EXPECT_EQ(events[2].state_before, (json::Object{{"x", 1}, {"y", 2}}));
}

TEST(ExecutorTimeouts, BlockingToolIsCutOffAndItsLateResultDropped) {
  Gate gate;
  std::atomic<bool> started{false};
  std::atomic<int> finished{0};
  // Counted down when the tool is let go. Once the runtime holds another
  // executor, only the abandoned call and whatever took its answer still hold
  // this one, so the count marks the end of everything the late answer set off.
  qel::testing::Latch tool_let_go(1);
  std::shared_ptr<int> on_let_go(new int(0), [&](int* p) {
    delete p;
    tool_let_go.count_down();
  });
  auto runtime = Runtime::create();
  runtime->with_executor(std::make_shared<BlockingToolExecutor>([&, on_let_go](const std::string&, const json::Value&) {
    started = true;
    gate.wait();
    ++finished;
    return std::expected<json::Value, std::string>(json::Value("late"));
  }));
  ToolSchema schema = ToolSchema::bare("slow");
  schema.cache_ttl_secs = 60;
  ASSERT_TRUE(block(runtime->register_tool_schema(schema)));
  auto result = run(*runtime, proposal(R"({"id":"p","actions":[
      {"id":"s","type":"tool_call","tool":"slow","timeout_ms":50,"failure_behavior":"retry","max_retries":0}]})"));
  EXPECT_EQ(result.results.at(0).status, ActionStatus::failed);
  EXPECT_EQ(result.results.at(0).error, "action timed out after 50ms");
  EXPECT_EQ(event_data(*runtime).at(3), R"({"attempt":1,"error":"action timed out after 50ms"})");
  gate.release();
  // On a busy machine the call may not have started within its 50 ms: it is
  // then dropped unstarted and never runs. One that started answers late.
  if (started.load()) {
    EXPECT_TRUE(eventually([&] { return finished.load() != 0; }));
  }
  on_let_go.reset();
  runtime->with_executor(std::make_shared<ScriptedExecutor>());
  ASSERT_TRUE(tool_let_go.wait()) << "the late answer was never let go";
  // Nothing of the late answer was kept: the next identical call runs the tool again.
  EXPECT_FALSE(block(runtime->cache->get("slow", json::Value(json::Object{}))));
}

TEST(ExecutorTimeouts, WorkThatNeverWaitsIsNotCutOffByALimitOfZero) {
  auto runtime = Runtime::create();
  auto tools = std::make_shared<ScriptedExecutor>();
  tools->answer("t", json::Value(1));
  runtime->with_executor(tools);
  block(runtime->register_tool("t"));
  auto result = run(*runtime, proposal(R"({"id":"p","actions":[
      {"id":"w","type":"state_write","parameters":{"key":"k","value":1},"timeout_ms":0},
      {"id":"t","type":"tool_call","tool":"t","timeout_ms":0}]})"));
  EXPECT_EQ(result.results.at(0).status, ActionStatus::succeeded);
  EXPECT_EQ(result.results.at(1).status, ActionStatus::succeeded);
}

TEST(ExecutorSaturation, LargestTimeoutAndRetryCountDoNotOverflow) {
  auto runtime = Runtime::create();
  auto tools = std::make_shared<ScriptedExecutor>();
  tools->fail_then("t", 1, json::Value("ok"));
  runtime->with_executor(tools);
  block(runtime->register_tool("t"));
  auto result = run(*runtime, proposal(R"({"id":"p","actions":[
      {"id":"t","type":"tool_call","tool":"t","timeout_ms":18446744073709551615,
       "failure_behavior":"retry","max_retries":4294967295}]})"));
  ASSERT_EQ(result.results.at(0).status, ActionStatus::succeeded);
  EXPECT_EQ(result.cost.retries, 1u);
}

TEST(ExecutorSaturation, Arithmetic) {
  qel::ir::Action a = qel::ir::new_action(qel::ir::ActionType::tool_call);
  a.failure_behavior = qel::ir::FailureBehavior::retry;
  a.max_retries = UINT32_MAX;
  EXPECT_EQ(attempt_count(a), 4294967296u);
  a.failure_behavior = qel::ir::FailureBehavior::skip;
  EXPECT_EQ(attempt_count(a), 1u);
  EXPECT_EQ(retry_pause(2), std::chrono::milliseconds(100));
  EXPECT_EQ(retry_pause(3), std::chrono::milliseconds(200));
  EXPECT_EQ(retry_pause(4), std::chrono::milliseconds(400));
  EXPECT_EQ(retry_pause(37), std::chrono::milliseconds(100LL << 35));
  EXPECT_EQ(retry_pause(38), qel::time::Duration::max());
  EXPECT_EQ(retry_pause(4294967296u), qel::time::Duration::max());
  EXPECT_EQ(saturating_millis(UINT64_MAX), qel::time::Duration::max());
  EXPECT_EQ(saturating_millis(1500), std::chrono::milliseconds(1500));
  EXPECT_EQ(saturating_add(UINT32_MAX - 1, 5), UINT32_MAX);
}

TEST(ExecutorRollback, WritesOfOthersDuringTheRunStay) {
  auto runtime = Runtime::create();
  auto tools = std::make_shared<ScriptedExecutor>();
  StateStore& state = *runtime->state;
  // The tool writes as another writer would (a Python state_set during the call), then fails.
  tools->on("meddle", [&](const json::Value&, int) -> Answer {
    state.set("py", "kept", "python");
    state.set("k", "python's", "python");
    return std::unexpected(std::string("failed"));
  });
  runtime->with_executor(tools);
  block(runtime->register_tool("meddle"));
  const auto hold = state.hold_journal();  // the journal is read after the run
  state.set("k", 0, "python");
  auto result = run(*runtime, proposal(R"({"id":"p","actions":[
      {"id":"w1","type":"state_write","parameters":{"key":"k","value":1}},
      {"id":"w2","type":"state_write","parameters":{"key":"own","value":1},"expected_effects":{"eff":true}},
      {"id":"m","type":"tool_call","tool":"meddle","state_dependencies":["own"]}]})"));
  EXPECT_EQ(result.results.at(2).status, ActionStatus::failed);
  // Own writes undone (own, eff); python's writes stay, k included.
  EXPECT_EQ(state.snapshot(), (json::Object{{"k", "python's"}, {"py", "kept"}}));
  std::vector<std::string> writers;
  for (const auto& c : state.changes_since(0)) writers.push_back(c.key + "@" + c.writer);
  EXPECT_EQ(writers, (std::vector<std::string>{"k@python", "py@python", "k@python"}));
  // The snapshot event still shows the state before the run.
  EXPECT_EQ(event_data(*runtime).at(event_data(*runtime).size() - 2), R"({"state":{"k":0}})");
}

// Once a run has ended nothing can roll it back: its records go, the values stay.
TEST(ExecutorRollback, FinishedRunsLeaveNoJournalBehind) {
  auto runtime = Runtime::create();
  const std::string big(1 << 16, 'x');
  for (int i = 0; i < 20; ++i) {
    auto result = run(*runtime, proposal(R"({"id":"p","actions":[
        {"id":"w","type":"state_write","parameters":{"key":"k","value":")" + big + std::to_string(i) + R"("}}]})"));
    ASSERT_EQ(result.results.at(0).status, ActionStatus::succeeded);
  }
  EXPECT_EQ(runtime->state->journal_len(), 20u);
  EXPECT_EQ(runtime->state->journal_kept(), 0u);
  EXPECT_EQ(runtime->state->get("k"), json::Value(big + "19"));
}

TEST(ExecutorRollback, AnotherRuntimeSharingTheStoreKeepsItsWrites) {
  auto base = Runtime::create();
  auto a = Runtime::from_shared(base->state, base->log, base->policies);
  auto b = Runtime::from_shared(base->state, base->log, base->policies);
  Gate gate;
  a->with_executor(std::make_shared<BlockingToolExecutor>([&](const std::string&, const json::Value&) {
    gate.wait();
    return std::expected<json::Value, std::string>(std::unexpected(std::string("no")));
  }));
  block(a->register_tool("wait"));
  // a writes, then blocks in its tool; b writes meanwhile; then a aborts.
  auto run_a = qel::rt::spawn(a->execute(proposal(R"({"id":"pa","actions":[
      {"id":"x","type":"state_write","parameters":{"key":"a","value":1}},
      {"id":"t","type":"tool_call","tool":"wait","state_dependencies":["a"]}]})")));
  EXPECT_TRUE(eventually([&] { return base->state->contains("a"); }));
  run(*b, proposal(R"({"id":"pb","actions":[{"id":"y","type":"state_write","parameters":{"key":"b","value":2}}]})"));
  gate.release();
  auto ra = block(run_a.join());
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->results.at(1).status, ActionStatus::failed);
  EXPECT_EQ(base->state->snapshot(), (json::Object{{"b", 2}}));
}

// A run cancelled from outside (its caller interrupted) ends as an abort: the
// writes it made before are rolled back and the cancellation reaches the caller.
// The run abandons its tool call, which runs on after block_on has returned:
// the call shares what it touches instead of pointing into this frame, and the
// test waits for it to end, so that it outlives neither this test nor its gate.
TEST(ExecutorConcurrency, ACancelledRunRollsBackItsOwnWrites) {
  auto gate = std::make_shared<Gate>();
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto left = std::make_shared<qel::testing::Latch>(1);
  auto runtime = Runtime::create();
  runtime->with_executor(
      std::make_shared<BlockingToolExecutor>([gate, entered, left](const std::string&, const json::Value&) {
        *entered = true;
        gate->wait();
        left->count_down();
        return std::expected<json::Value, std::string>(json::Value(1));
      }));
  block(runtime->register_tool("wait"));
  runtime->state->set("before", json::Value(0), "setup");
  auto p = proposal(R"({"id":"p","actions":[
      {"id":"w","type":"state_write","parameters":{"key":"k","value":1}},
      {"id":"a","type":"tool_call","tool":"wait","state_dependencies":["k"]}]})");
  qel::rt::StopSource stop;
  std::thread interrupter([&] {
    EXPECT_TRUE(eventually([&] { return entered->load(); }));
    stop.request_stop();
  });
  auto out = qel::rt::block_on(runtime->execute(p), stop);
  interrupter.join();
  gate->release();
  if (entered->load()) {
    EXPECT_TRUE(left->wait()) << "the abandoned tool call never ended";
  }
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, qel::rt::ErrorCode::cancelled);
  EXPECT_FALSE(runtime->state->get("k").has_value());
  EXPECT_EQ(runtime->state->get("before"), json::Value(0));
  // The object stays usable.
  (void)run(*runtime, proposal(R"({"id":"q","actions":[
      {"id":"w","type":"state_write","parameters":{"key":"k","value":2}}]})"));
  EXPECT_EQ(runtime->state->get("k"), json::Value(2));
}

namespace {

// Its calls wait at a gate until `open_at` calls are in flight at once; then
// on_open runs and, with `open`, the gate opens for good. It counts the calls
// started and the most in flight.
class WindowExecutor final : public ToolExecutor {
 public:
  explicit WindowExecutor(int open_at, std::function<void()> on_open = {}, bool open = true)
      : open_at_(open_at), on_open_(std::move(on_open)), open_(open) {}

  qel::rt::awaitable<Answer> execute(std::string_view, const json::Value& params) override {
    bool opened = false;
    {
      std::lock_guard lock(mu_);
      ++started_;
      peak_ = std::max(peak_, ++in_flight_);
      opened = in_flight_ == open_at_;
    }
    if (opened) {
      if (on_open_) on_open_();
      if (open_) gate_.set();
    }
    co_await gate_.wait();
    {
      std::lock_guard lock(mu_);
      --in_flight_;
    }
    co_return params["i"];
  }

  int started() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  int peak() const {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  const int open_at_;
  std::function<void()> on_open_;
  const bool open_;
  qel::rt::Event gate_;
  mutable std::mutex mu_;
  int started_ = 0;    // guarded by mu_
  int in_flight_ = 0;  // guarded by mu_
  int peak_ = 0;       // guarded by mu_
};

}  // namespace

// A level wider than the window starts the window's worth at once (the gate
// opens only when all of them wait together), then the rest as those finish;
// every result keeps its place.
TEST(ExecutorConcurrency, AWideLevelRunsAWindowAtATimeInLevelOrder) {
  for (const int width : {3, static_cast<int>(kLevelWindow), static_cast<int>(kLevelWindow) + 88}) {
    SCOPED_TRACE(width);
    const int window = std::min(width, static_cast<int>(kLevelWindow));
    auto runtime = Runtime::create();
    auto tools = std::make_shared<WindowExecutor>(window);
    runtime->with_executor(tools);
    block(runtime->register_tool("t"));
    auto result = run(*runtime, proposal(level_of(width, "t", "skip")));
    EXPECT_EQ(tools->started(), width);
    EXPECT_EQ(tools->peak(), window);
    ASSERT_EQ(result.results.size(), static_cast<std::size_t>(width));
    for (int i = 0; i < width; ++i) {
      EXPECT_EQ(result.results[i].action_id, "a" + std::to_string(i));
      EXPECT_EQ(result.results[i].status, ActionStatus::succeeded);
      EXPECT_EQ(result.results[i].output, json::Value(i));
    }
    EXPECT_EQ(result.cost.tool_calls, static_cast<std::uint32_t>(width));
    // The first window's actions all began before any of them ended.
    const auto kinds = event_kinds(*runtime, true);
    const auto first_end = std::find_if(kinds.begin(), kinds.end(),
                                        [](const std::string& k) { return k.starts_with("action_succeeded:"); });
    EXPECT_EQ(std::count_if(kinds.begin(), first_end,
                            [](const std::string& k) { return k.starts_with("action_executing:"); }),
              window);
  }
}

// Cancelled while its first window waits, a wide level starts nothing more.
TEST(ExecutorConcurrency, ACancelledWideLevelStartsNoMoreActions) {
  qel::rt::StopSource stop;
  auto runtime = Runtime::create();
  auto tools = std::make_shared<WindowExecutor>(static_cast<int>(kLevelWindow), [&] { stop.request_stop(); }, false);
  runtime->with_executor(tools);
  block(runtime->register_tool("t"));
  auto out = qel::rt::block_on(runtime->execute(proposal(level_of(kLevelWindow + 40, "t", "skip"))), stop);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, qel::rt::ErrorCode::cancelled);
  EXPECT_EQ(tools->started(), static_cast<int>(kLevelWindow));
  const auto kinds = event_kinds(*runtime, true);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "action_executing:a" + std::to_string(kLevelWindow - 1)), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "action_validated:a" + std::to_string(kLevelWindow)), 0);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "action_succeeded:a0"), 0);
}

// Cancelled just as the tools of a level answer (the answers already on their
// way back), the run ends cancelled and rolls back; nothing is left to touch
// what has gone.
TEST(ExecutorConcurrency, ALevelCancelledAsItsToolsAnswerEndsCancelled) {
  for (const int width : {2, 64, static_cast<int>(kLevelWindow) + 40}) {
    SCOPED_TRACE(width);
    qel::rt::StopSource stop;
    auto runtime = Runtime::create();
    const int window = std::min(width, static_cast<int>(kLevelWindow));
    auto tools = std::make_shared<WindowExecutor>(window, [&] { stop.request_stop(); }, true);
    runtime->with_executor(tools);
    block(runtime->register_tool("t"));
    runtime->state->set("k", json::Value(0), "setup");
    std::string text = level_of(width, "t", "skip");
    text.insert(text.find("[") + 1, R"({"id":"w","type":"state_write","parameters":{"key":"k","value":1}},)");
    auto p = proposal(text);
    for (std::size_t i = 1; i < p.actions.size(); ++i) p.actions[i].state_dependencies = {"k"};
    auto out = qel::rt::block_on(runtime->execute(std::move(p)), stop);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, qel::rt::ErrorCode::cancelled);
    EXPECT_EQ(runtime->state->get("k"), json::Value(0));
  }
}

namespace {

// Its calls wait for ever (until cancelled); `waiting` counts those in flight.
class StuckExecutor final : public ToolExecutor {
 public:
  qel::rt::awaitable<Answer> execute(std::string_view, const json::Value&) override {
    ++waiting;
    co_await never_.wait();
    co_return json::Value(nullptr);
  }
  std::atomic<int> waiting{0};

 private:
  qel::rt::Event never_;
};

}  // namespace

// A concurrent level cancelled while one action waits: the writes of the
// actions that finished are rolled back, so their idempotent successes are
// forgotten with them (run again, they write again instead of reporting a
// cached success over an empty state), and every action span ends.
TEST(ExecutorConcurrency, ACancelledConcurrentLevelForgetsWhatItRollsBackAndEndsItsSpans) {
  auto runtime = Runtime::create();
  auto tools = std::make_shared<StuckExecutor>();
  runtime->with_executor(tools);
  block(runtime->register_tool("stuck"));
  const std::string writes = R"(
      {"id":"w1","type":"state_write","parameters":{"key":"k1","value":1},"idempotent":true,"failure_behavior":"skip"},
      {"id":"w2","type":"state_write","parameters":{"key":"k2","value":2},"idempotent":true,"failure_behavior":"skip"})";
  auto p = proposal(R"({"id":"p","actions":[)" + writes +
                    R"(,{"id":"t","type":"tool_call","tool":"stuck","failure_behavior":"skip"}]})");
  qel::rt::StopSource stop;
  std::thread interrupter([&] {
    // Both writes done and remembered, the tool still waiting: then stop.
    const bool ready = eventually([&] {
      if (tools->waiting.load() == 0) return false;
      auto cache = block(runtime->idempotency_cache.lock());
      return cache->size() == 2;
    });
    EXPECT_TRUE(ready);
    stop.request_stop();
  });
  auto out = qel::rt::block_on(runtime->execute(p), stop);
  interrupter.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, qel::rt::ErrorCode::cancelled);
  EXPECT_FALSE(runtime->state->get("k1").has_value());
  EXPECT_FALSE(runtime->state->get("k2").has_value());
  EXPECT_EQ(block(runtime->idempotency_cache.lock())->size(), 0u);
  {
    auto log = block(runtime->log->lock());
    ASSERT_EQ(log->spans().size(), 4u);  // the proposal and its three actions
    for (const auto& span : log->spans()) {
      EXPECT_TRUE(span.end_time.has_value()) << span.name;
      // The writes ended as they finished; the waiting tool and the run end
      // with the cancellation.
      const bool stopped = span.name == "proposal.execute" || span.name == "action.tool_call";
      EXPECT_EQ(span.status, stopped ? qel::eventlog::SpanStatus::Error : qel::eventlog::SpanStatus::Ok) << span.name;
    }
  }

  auto again = run(*runtime, proposal(R"({"id":"p2","actions":[)" + writes + "]}"));
  ASSERT_EQ(again.results.size(), 2u);
  EXPECT_EQ(again.results[0].status, ActionStatus::succeeded);
  EXPECT_EQ(runtime->state->get("k1"), json::Value(1));
  EXPECT_EQ(runtime->state->get("k2"), json::Value(2));
}
