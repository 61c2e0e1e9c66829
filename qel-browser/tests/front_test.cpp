// Which page a step is done on once the page it was on went away
// (front_moved_from), against a fake browser over pipes that answers every
// command and tells of a page's end when the test says so.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "backend/state.hpp"
#include "qel/base/json.hpp"
#include "piped_connection.hpp"

namespace qel::browser {
namespace {

// A browser that answers each command with an empty result.
struct AnsweringBrowser : testing::PipedConnection {
  std::thread thread;
  std::mutex write_mu;

  AnsweringBrowser() {
    if (conn) thread = std::thread([this] { serve(); });
  }
  ~AnsweringBrowser() {
    if (conn) conn->close();  // the connection's end ends serve()
    if (thread.joinable()) thread.join();
  }

  void send(json::Object message) {
    std::lock_guard lock(write_mu);
    (void)write_message(std::move(message));
  }

  void serve() {
    while (auto message = read_message()) {
      json::Object reply;
      reply.emplace("id", (*message)["id"].get_u64().value_or(0));
      reply.emplace("result", json::Value(json::Object{}));
      send(std::move(reply));
    }
  }

  // Tells that the page of `session` went away (closed, not crashed), and
  // returns once the connection has taken that in: the reply to a command
  // sent after it comes after it.
  void close_page(const std::string& session, const std::string& target) {
    json::Object params;
    params.emplace("sessionId", session);
    params.emplace("targetId", target);
    json::Object event;
    event.emplace("method", "Target.detachedFromTarget");
    event.emplace("params", json::Value(std::move(params)));
    send(std::move(event));
    (void)rt::block_on(conn->call("Browser.getVersion", json::Value(), {}, std::chrono::seconds(30)));
  }
};

const PageHandle kOpener{"opener", "opener-session"};
const PageHandle kWindow{"window", "window-session"};

// The window in front of the page that opened it (or of none).
void window_in_front(ChromiumBackend::State& s, bool opener_under) {
  s.page = kWindow;
  if (opener_under) s.openers = {kOpener};
  s.page_session = kWindow.session_id;
  std::lock_guard lock(s.watch->mu);
  s.watch->page_session = kWindow.session_id;
  s.watch->page_target = kWindow.target_id;
}

// A step's window closes itself under it. Whether the step is done again
// depends on the page in front once it is followed, whoever followed it:
// this caller, or another caller whose own step met the close first (its
// follow then moves nothing for this one, and the opener is in front all
// the same). A page still there, or closed with no page under it, leaves
// the step's failure as it was.
TEST(FrontAfterAFailedStep, ThePageInFrontCountsNotWhoFollowedIt) {
  struct Case {
    const char* name;
    bool opener_under;
    bool window_closed;
    bool other_caller_followed;
    bool moved;                     // front_moved_from's answer
    const PageHandle* front_after;  // the current page then
  };
  const Case cases[] = {
      {"closed, this caller follows", true, true, false, true, &kOpener},
      {"closed, another caller followed first", true, true, true, true, &kOpener},
      {"closed, nothing under it", false, true, false, false, &kWindow},
      {"closed, nothing under it, another caller looked first", false, true, true, false, &kWindow},
      {"still there", true, false, false, false, &kWindow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnsweringBrowser browser;
    ASSERT_TRUE(browser.conn);
    ChromiumBackend::State s;
    s.conn = browser.conn;
    s.unresponsive_after = std::chrono::seconds(5);
    window_in_front(s, c.opener_under);
    if (c.window_closed) browser.close_page(kWindow.session_id, kWindow.target_id);
    if (c.other_caller_followed) (void)rt::block_on(follow_front(s));

    auto moved = rt::block_on(front_moved_from(s, kWindow));
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, c.moved);
    ASSERT_TRUE(s.page);
    EXPECT_EQ(s.page->session_id, c.front_after->session_id);
    std::lock_guard lock(s.watch->mu);
    EXPECT_EQ(s.watch->page_session, c.front_after->session_id);
  }
}

}  // namespace
}  // namespace qel::browser
