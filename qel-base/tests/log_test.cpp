/*
 * Checks which events and spans reach the installed sink, in what order, and with which spans
 * around them. The macros and Span guards go through one process-wide sink slot and ask the sink
 * whether a level and target are wanted, while open spans sit on a stack kept per thread. Most
 * tests install a sink with ScopedSink, log, and then read what the sink kept. Since the slot is
 * global, a test has to leave it clean for the next one. The rest cover value texts, the one-line
 * format, and logging in a forked child.
 */
#include "qel/base/log.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "test_wait.hpp"

namespace {

namespace log = qel::log;
using log::CaptureSink;
using log::Level;

constexpr const char* kTarget = "qel_engine::executor";

// Counts how often a macro argument was really evaluated. A plain int is enough because counted is
// called on the test thread alone; tests that read it set it to 0 first.
int g_built = 0;
std::string counted(std::string s) {
  ++g_built;
  return s;
}

// With an empty slot the macros must not evaluate their arguments, so a disabled log call costs no
// string building. The span guard tests false and puts nothing on the thread's stack, and new_span
// returns null.
TEST(Log, WithoutSinkNothingIsBuilt) {
  log::set_sink(nullptr);
  for (Level l : {Level::error, Level::warn, Level::info, Level::debug, Level::trace}) {
    EXPECT_FALSE(log::enabled(l));
    EXPECT_FALSE(log::enabled(l, kTarget));
  }
  g_built = 0;
  QEL_ERROR(kTarget, counted("message"), {"k", counted("v")});
  QEL_SPAN(span, Level::error, kTarget, counted("span"), {"k", counted("v")});
  EXPECT_EQ(g_built, 0);
  EXPECT_FALSE(span);
  EXPECT_TRUE(log::current_spans().empty());
  EXPECT_EQ(log::new_span(Level::error, kTarget, "x"), nullptr);
}

// The inner braces set the order of the exits: a guard ends its span when it goes out of scope, so
// action.process closes before the warning is logged and proposal.execute closes after it.
TEST(Log, NestedSpansAreRecordedInOrder) {
  auto sink = std::make_shared<CaptureSink>();
  log::ScopedSink installed(sink);
  {
    QEL_SPAN(outer, Level::info, kTarget, "proposal.execute", {"proposal_id", "p1"},
             {"action_count", 2});
    {
      QEL_SPAN(inner, Level::info, kTarget, "action.process", {"action_id", "a1"},
               {"tool", "none"});
      QEL_INFO(kTarget, "action completed", {"status", "succeeded"}, {"duration_ms", 12.5});
      // The parent is the span that was open on this thread when the new one began; an id of 0
      // marks a span without a parent.
      EXPECT_EQ(inner.ref()->parent_id, outer.ref()->id);
    }
    QEL_WARN("qel_memgine", "embed_pending failed, nodes re-queued");
    EXPECT_EQ(outer.ref()->parent_id, 0u);
  }

  const auto records = sink->records();
  using K = CaptureSink::Kind;
  std::vector<std::pair<K, std::string>> got;
  for (const auto& r : records) {
    got.emplace_back(r.kind, r.kind == K::event ? r.event.message : r.span->name);
  }
  const std::vector<std::pair<K, std::string>> want = {
      {K::enter, "proposal.execute"},
      {K::enter, "action.process"},
      {K::event, "action completed"},
      {K::exit, "action.process"},
      {K::event, "embed_pending failed, nodes re-queued"},
      {K::exit, "proposal.execute"},
  };
  EXPECT_EQ(got, want);

  const auto events = sink->events();
  ASSERT_EQ(events.size(), 2u);
  // An event carries the spans open at the moment it was logged, outermost first. The second
  // event, logged after the inner span ended, therefore lists proposal.execute alone.
  EXPECT_EQ(events[0].span_names(), (std::vector<std::string>{"proposal.execute", "action.process"}));
  EXPECT_EQ(events[0].level, Level::info);
  EXPECT_EQ(events[0].target, kTarget);
  EXPECT_EQ(*events[0].field("status"), log::Value("succeeded"));
  EXPECT_EQ(*events[0].field("duration_ms"), log::Value(12.5));
  // field gives a pointer, null when the key is absent, so the dereferences above depend on those
  // keys being there.
  EXPECT_EQ(events[0].field("missing"), nullptr);
  EXPECT_EQ(events[0].spans[0]->fields,
            (log::Fields{{"proposal_id", "p1"}, {"action_count", 2}}));
  EXPECT_EQ(events[1].span_names(), (std::vector<std::string>{"proposal.execute"}));
  EXPECT_EQ(events[1].level, Level::warn);
  EXPECT_TRUE(events[1].fields.empty());
  EXPECT_TRUE(log::current_spans().empty());
}

// The level given to CaptureSink is the least severe one it accepts: with info, warn passes and
// debug does not.
TEST(Log, LevelFilterSkipsEventsAndSpans) {
  auto sink = std::make_shared<CaptureSink>(Level::info);
  log::ScopedSink installed(sink);
  EXPECT_TRUE(log::enabled(Level::warn));
  EXPECT_TRUE(log::enabled(Level::info));
  EXPECT_FALSE(log::enabled(Level::debug));
  g_built = 0;
  {
    QEL_SPAN(outer, Level::info, kTarget, "outer");
    // A refused span is not put on the stack, so the error logged below it lists "outer" as its
    // sole span.
    QEL_SPAN(hidden, Level::debug, kTarget, counted("hidden"));
    EXPECT_FALSE(hidden);
    QEL_DEBUG(kTarget, counted("not built"));
    QEL_TRACE(kTarget, counted("not built"));
    QEL_ERROR(kTarget, "shown");
  }
  EXPECT_EQ(g_built, 0);
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "shown");
  EXPECT_EQ(events[0].span_names(), (std::vector<std::string>{"outer"}));
}

// A host sink that keeps only one component's targets.
class EngineOnly final : public log::Sink {
 public:
  // The level is ignored and the target decides by prefix, so "qel_engine::executor" passes while
  // "qel_inference::router" does not.
  bool enabled(Level, std::string_view target) const override {
    return target.starts_with("qel_engine");
  }
  // Appends without a lock, which holds because the test logs from a single thread.
  void on_event(const log::Event& e) override { messages.push_back(e.message); }
  std::vector<std::string> messages;
};

TEST(Log, SinkFilterByTarget) {
  auto sink = std::make_shared<EngineOnly>();
  log::ScopedSink installed(sink);
  QEL_INFO("qel_engine::executor", "kept");
  QEL_INFO("qel_inference::router", "dropped");
  // The target filter covers spans as well as events: the guard stays empty although the level
  // alone would pass.
  QEL_SPAN(span, Level::info, "qel_inference::router", "inference.generate");
  EXPECT_FALSE(span);
  EXPECT_FALSE(log::enabled(Level::info, "qel_inference::router"));
  EXPECT_EQ(sink->messages, std::vector<std::string>{"kept"});
}

// If threads shared a stack, an event could pick up another worker's span. Every event must
// therefore show exactly two spans, whose worker and i fields match its own.
TEST(Log, EachThreadHasItsOwnSpanStack) {
  auto sink = std::make_shared<CaptureSink>();
  log::ScopedSink installed(sink);
  constexpr int kThreads = 4, kEvents = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      QEL_SPAN(worker, Level::info, kTarget, "multi.swarm", {"worker", t});
      for (int i = 0; i < kEvents; ++i) {
        QEL_SPAN(step, Level::debug, kTarget, "step", {"i", i});
        QEL_DEBUG(kTarget, "tick", {"worker", t}, {"i", i});
      }
    });
  }
  // The guards live inside the thread functions, so after the joins all exits have been recorded
  // and the counts below are final.
  for (auto& th : threads) th.join();

  const auto events = sink->events();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kThreads * kEvents));
  for (const auto& e : events) {
    ASSERT_EQ(e.spans.size(), 2u);
    EXPECT_EQ(e.spans[0]->fields, (log::Fields{{"worker", *e.field("worker")}}));
    EXPECT_EQ(e.spans[1]->fields, (log::Fields{{"i", *e.field("i")}}));
    EXPECT_EQ(e.spans[1]->parent_id, e.spans[0]->id);
  }
  // Every enter is matched by an exit on the same thread.
  std::size_t enters = 0, exits = 0;
  for (const auto& r : sink->records()) {
    // The comparison adds 0 or 1 to the count.
    enters += r.kind == CaptureSink::Kind::enter;
    exits += r.kind == CaptureSink::Kind::exit;
  }
  // Each thread enters one worker span and 200 step spans: 4 * 201 = 804.
  EXPECT_EQ(enters, static_cast<std::size_t>(kThreads * (kEvents + 1)));
  EXPECT_EQ(exits, enters);
}

TEST(Log, GuardEndedOnAnotherThreadLeavesItsOwnStack) {
  auto sink = std::make_shared<CaptureSink>();
  log::ScopedSink installed(sink);
  // An optional lets the test end the guard at a chosen moment, with reset, on a thread other than
  // the one that opened it.
  std::optional<log::Span> moved;
  {
    log::Span span(Level::info, kTarget, "proposal.execute");
    ASSERT_EQ(log::current_spans().size(), 1u);
    moved.emplace(std::move(span));  // the moved-from guard ends nothing
  }
  // The inner scope has closed, yet the span is still open: the move handed the duty of ending it
  // to the guard in moved.
  ASSERT_EQ(log::current_spans().size(), 1u);
  const log::SpanRef ref = moved->ref();
  // The join follows at once, so this thread is blocked while the lambda uses ref and moved by
  // reference.
  std::thread([&] {
    EXPECT_TRUE(log::current_spans().empty());
    {
      log::Span again(ref);  // re-entered here, e.g. after a coroutine resumed
      QEL_INFO(kTarget, "resumed");
    }
    moved.reset();  // ended on this thread: removed from the first thread's stack
  }).join();
  EXPECT_TRUE(log::current_spans().empty());
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].span_names(), std::vector<std::string>{"proposal.execute"});
}

// Ending a guard removes its own span, not whatever is on top of the stack. Popping the top would
// leave "outer" here instead of "inner".
TEST(Log, GuardsEndedOutOfOrder) {
  log::ScopedSink installed(std::make_shared<CaptureSink>());
  auto outer = std::make_unique<log::Span>(Level::info, kTarget, "outer");
  auto inner = std::make_unique<log::Span>(Level::info, kTarget, "inner");
  outer.reset();
  const auto spans = log::current_spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]->name, "inner");
  inner.reset();
  EXPECT_TRUE(log::current_spans().empty());
}

// Throws from both the event and the enter hook, so opening a span is tested as well as logging an
// event.
class Throwing final : public log::Sink {
 public:
  void on_event(const log::Event&) override { throw std::runtime_error("sink broke"); }
  void on_enter(const log::SpanRef&) override { throw std::runtime_error("sink broke"); }
};

// The log swallows what the sink throws, so a broken sink cannot disturb the code that logs. The
// span guard also ends within the checked block.
TEST(Log, FailingSinkDoesNotReachTheCaller) {
  log::ScopedSink installed(std::make_shared<Throwing>());
  EXPECT_NO_THROW({
    QEL_SPAN(span, Level::info, kTarget, "s");
    QEL_ERROR(kTarget, "boom");
  });
}

// Goes from a strict sink to a permissive one and back: trace passes while the inner scope lives,
// and afterwards even info is refused again. The pointer comparison shows that the same sink
// object returned.
TEST(Log, ScopedSinkRestoresThePreviousSink) {
  auto first = std::make_shared<CaptureSink>(Level::warn);
  log::set_sink(first);
  {
    log::ScopedSink inner(std::make_shared<CaptureSink>(Level::trace));
    EXPECT_TRUE(log::enabled(Level::trace));
  }
  EXPECT_EQ(log::current_sink(), first);
  EXPECT_FALSE(log::enabled(Level::info));
  EXPECT_TRUE(log::enabled(Level::warn));
  // set_sink restores nothing by itself, so the slot is emptied by hand; otherwise the first sink
  // would stay installed for later tests.
  log::set_sink(nullptr);
  EXPECT_FALSE(log::enabled(Level::error));
}

// Numbers print at their own width in shortest form, and JsonText comes out as it was given,
// without quoting or escaping.
TEST(LogValue, TextForms) {
  struct Case {
    log::Value value;
    const char* text;
  };
  const Case cases[] = {
      {log::Value("text"), "text"},
      {log::Value(std::string("owned")), "owned"},
      {log::Value(-5), "-5"},
      {log::Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {log::Value(0.1), "0.1"},
      {log::Value(2.5f), "2.5"},
      {log::Value(true), "true"},
      {log::Value(false), "false"},
      {log::Value(log::JsonText{R"({"a":[1,2]})"}), R"({"a":[1,2]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.to_string(), c.text);
  EXPECT_NE(log::Value(1), log::Value(1u));  // signed and unsigned stay apart
  EXPECT_NE(log::Value(1), log::Value(1.0));
  EXPECT_EQ(*log::Value("x").as_text(), "x");
  // as_text yields null for a value that is not text; it does not convert the number.
  EXPECT_EQ(log::Value(3).as_text(), nullptr);
}

// The event and its span are filled in by hand and need no sink. Span fields go in braces after
// the span name, and event fields follow the message.
TEST(LogFormat, OneLineGolden) {
  auto span = std::make_shared<log::SpanData>();
  span->name = "proposal.execute";
  span->fields = {{"proposal_id", "ab12"}, {"action_count", 2}};
  log::Event e;
  e.level = Level::info;
  e.target = kTarget;
  e.message = "action completed";
  e.fields = {{"status", "succeeded"}, {"duration_ms", 12}};
  e.spans = {span};
  // A fixed time instead of the clock keeps the whole line comparable; the 500,000,000 nanoseconds
  // appear as .500.
  e.time = qel::Timestamp::from_unix(1'797'256'399, 500'000'000);
  EXPECT_EQ(log::format_event(e),
            "2026-12-14T13:53:19.500Z INFO qel_engine::executor: "
            "proposal.execute{proposal_id=ab12 action_count=2}: action completed "
            "status=succeeded duration_ms=12");
  EXPECT_EQ(log::level_name(Level::warn), "WARN");
}

// Counts events and spans; no lock of its own, so that only the log's own
// locks are under test in a forked child.
class CountingSink final : public log::Sink {
 public:
  void on_event(const log::Event&) override { seen.fetch_add(1, std::memory_order_relaxed); }
  void on_enter(const log::SpanRef&) override { seen.fetch_add(1, std::memory_order_relaxed); }
  // Static, so both sinks add to one count and swapping them loses nothing. Relaxed order is
  // enough for a plain tally.
  static inline std::atomic<long> seen{0};
};

// Threads log events and spans and swap the sink while the test forks: a
// child must log as freely as the parent, whatever another thread held at the
// fork (the sink slot, its own span stack).
TEST(LogFork, AChildForkedWhileThreadsLogLogsAndEnds) {
  auto first = std::make_shared<CountingSink>();
  auto second = std::make_shared<CountingSink>();
  log::ScopedSink installed(first);
  constexpr int kThreads = 4;
  std::atomic<bool> stop{false};
  // Holds back the first fork until every thread has logged at least once, so the forks happen
  // while all of them are busy.
  std::latch logging(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      bool counted = false;
      while (!stop.load(std::memory_order_relaxed)) {
        // One thread does the swapping, so the sink slot is being written while the others read
        // it.
        if (i == 0) {
          log::set_sink(first);
          log::set_sink(second);
        }
        QEL_SPAN(span, Level::debug, kTarget, "work", {"thread", i});
        QEL_DEBUG(kTarget, "busy", {"thread", i});
        // exchange returns the old flag, false on the first pass alone, so each thread counts down
        // once. Counting a latch below zero is undefined.
        if (!std::exchange(counted, true)) logging.count_down();
      }
    });
  }
  logging.wait();
  int late = 0, failed = 0;
  // Many forks raise the chance that one lands while another thread is inside the log.
  for (int n = 0; n < 300; ++n) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only the forking thread exists in the child, so the counter moves through the child's own
      // logging from here on.
      const long before = CountingSink::seen.load();
      // Each round adds one enter and one event, and exits are not counted: 20 * 2 = 40. The child
      // leaves through _exit, so it neither runs on into the rest of the test nor runs the
      // parent's exit handlers.
      for (int k = 0; k < 20; ++k) {
        QEL_SPAN(span, Level::info, kTarget, "child work");
        QEL_INFO(kTarget, "in the child", {"k", k});
      }
      ::_exit(CountingSink::seen.load() - before == 40 ? 0 : 3);
    }
    // An empty status means the child did not finish in time, as a deadlocked one would not. That
    // is counted apart from a child that ended with a wrong count or by a signal.
    const auto status = qel::testing::wait_child(pid);
    if (!status) ++late;
    else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) ++failed;
  }
  // The threads loop until this is set, so it must come before the joins. The checks come after
  // them, when no thread uses the captured locals any more.
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(late, 0) << "children past the deadline (killed)";
  EXPECT_EQ(failed, 0);
}

}  // namespace
