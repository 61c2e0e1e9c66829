// Taking in a tab or window the page opened (follow_front), against a fake
// browser over pipes that answers what the test lets it answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "backend/state.hpp"
#include "qel/base/json.hpp"
#include "piped_connection.hpp"

namespace qel::browser {
namespace {

// A browser that attaches to any target (session "incoming"), answers
// Target.closeTarget, and then answers nothing more, as one that stopped
// while a page's commands were under way. Right after it attaches,
// it tells of a document committed in the current page ("current", target
// "opener"), as the page's own load goes on meanwhile.
struct SlowPageBrowser : testing::PipedConnection {
  std::thread thread;

  SlowPageBrowser() {
    if (conn) thread = std::thread([this] { serve(); });
  }
  ~SlowPageBrowser() {
    if (conn) conn->close();  // the connection's end ends serve()
    if (thread.joinable()) thread.join();
  }

  void send(json::Object message) { (void)write_message(std::move(message)); }

  void serve() {
    while (auto message = read_message()) {
      const std::uint64_t id = (*message)["id"].get_u64().value_or(0);
      const std::string method = (*message)["method"].get_string() ? *(*message)["method"].get_string() : "";
      json::Object reply;
      reply.emplace("id", id);
      if (method == "Target.attachToTarget") {
        json::Object result;
        result.emplace("sessionId", "incoming");
        reply.emplace("result", json::Value(std::move(result)));
        send(std::move(reply));
        json::Object frame;
        frame.emplace("id", "opener");
        json::Object params;
        params.emplace("frame", json::Value(std::move(frame)));
        json::Object event;
        event.emplace("method", "Page.frameNavigated");
        event.emplace("params", json::Value(std::move(params)));
        event.emplace("sessionId", "current");
        send(std::move(event));
      } else if (method == "Target.closeTarget") {
        reply.emplace("result", json::Value(json::Object{}));
        send(std::move(reply));
      }
    }
  }
};

// A take-in that fails (the browser stops answering) leaves the current
// page the one whose events count, with its loading as they told it: still
// loading, and the document it committed meanwhile counted. The step fails
// saying that the browser did not answer; the page opened is taken in by a
// later step.
TEST(TakeIn, AFailedTakeInKeepsTheCurrentPagesLoading) {
  SlowPageBrowser browser;
  ASSERT_TRUE(browser.conn);
  ChromiumBackend::State s;
  s.conn = browser.conn;
  s.unresponsive_after = std::chrono::milliseconds(100);
  s.page = PageHandle{"opener", "current"};
  std::weak_ptr<PageWatch> followed = s.watch;
  s.conn->set_event_hook([followed](std::string_view method, const std::string& session_id, const json::Value& params) {
    if (auto watch = followed.lock()) {
      follow_loading(*watch, method, session_id, params);
      follow_targets(*watch, method, session_id, params);
    }
  });
  const rt::TimePoint since = std::chrono::steady_clock::now() - std::chrono::seconds(2);
  {
    std::lock_guard lock(s.watch->mu);
    s.watch->page_session = "current";
    s.watch->page_target = "opener";
    s.watch->load = LoadState{true, since, 4, 2, false, {}};
    s.watch->opened.push_back({"window", "opener", "http://127.0.0.1/next"});
  }

  auto moved = rt::block_on(follow_front(s));
  ASSERT_TRUE(moved);
  ASSERT_FALSE(*moved);
  EXPECT_EQ(moved->error().to_string(), BrowserError::browser_not_available(front_silent_text(s)).to_string());

  std::lock_guard lock(s.watch->mu);
  EXPECT_EQ(s.watch->page_session, "current");
  EXPECT_EQ(s.watch->page_target, "opener");
  EXPECT_TRUE(s.watch->load.loading);
  EXPECT_EQ(s.watch->load.since, since);
  EXPECT_EQ(s.watch->load.begun, 5u);
  EXPECT_EQ(s.watch->load.commits, 3u);
  EXPECT_TRUE(s.watch->load.committed);
  ASSERT_EQ(s.watch->opened.size(), 1u);
  EXPECT_EQ(s.watch->opened[0].target_id, "window");
  EXPECT_EQ(s.page->session_id, "current");
}

// A tab a page opened that has no document of its own yet (bare): the end
// of its load without one is held, still loading, for a moment, so that
// no step acts on a tab that became a download and that the browser is
// about to close; it is let go of then (the tab is a blank page, not
// loading), also after a download (a window the browser keeps), unless
// its events told of a load begun since. Once a document of its own came
// in, its load ends as any.
TEST(BareTab, TheEndOfItsLoadWithoutADocumentIsHeldForAMoment) {
  struct Event {
    const char* method;
    const char* frame;  // the main frame "tab", or a frame inside it
  };
  struct Case {
    const char* name;
    bool bare;
    std::vector<Event> events;
    bool held;          // the last event's end is held
    bool loading;       // after the hold, if any, was let go of
  };
  const std::vector<Case> cases = {
      {"a bare tab's end is held, then let go of", true, {{"Page.frameStoppedLoading", "tab"}}, true, false},
      {"a tab the browser keeps after its download is let go of too", true,
       {{"Page.frameStoppedLoading", "tab"}, {"Page.downloadWillBegin", "tab"}}, false, false},
      {"a document of its own ends the hold", true,
       {{"Page.frameStoppedLoading", "tab"}, {"Page.frameNavigated", "tab"}, {"Page.frameStoppedLoading", "tab"}},
       false, false},
      {"a load begun anew is waited for", true,
       {{"Page.frameStoppedLoading", "tab"}, {"Page.frameStartedLoading", "tab"}}, false, true},
      {"a navigation told begun is waited for", true,
       {{"Page.frameStoppedLoading", "tab"}, {"Page.frameStartedNavigating", "tab"}}, false, true},
      {"a navigation of a frame inside it is none of the tab's", true,
       {{"Page.frameStoppedLoading", "tab"}, {"Page.frameStartedNavigating", "inner"}}, false, false},
      {"a tab with a document ends its load at once", false, {{"Page.frameStoppedLoading", "tab"}}, false, false},
  };
  for (const auto& c : cases) {
    auto watch = std::make_shared<PageWatch>();
    watch->page_session = "s";
    watch->page_target = "tab";
    watch->load.loading = true;
    watch->load.bare = c.bare;
    std::optional<std::uint64_t> held, last;
    for (const auto& e : c.events) {
      json::Object params;
      if (std::string_view(e.method) == "Page.frameNavigated") {
        json::Object frame;
        frame.emplace("id", e.frame);
        frame.emplace("loaderId", "L");
        params.emplace("frame", json::Value(std::move(frame)));
      } else {
        params.emplace("frameId", e.frame);
      }
      last = follow_loading(*watch, e.method, "s", json::Value(std::move(params)));
      if (last) held = last;
    }
    EXPECT_EQ(last.has_value(), c.held) << c.name;
    if (held) {
      EXPECT_TRUE(watch->load.loading || !c.held) << c.name;
      ASSERT_TRUE(rt::block_on(release_hold(watch, *held, rt::Duration::zero()))) << c.name;
    }
    EXPECT_EQ(watch->load.loading, c.loading) << c.name;
  }
}

}  // namespace
}  // namespace qel::browser
