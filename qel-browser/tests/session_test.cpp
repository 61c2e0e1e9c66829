// The session slot, the close, element-id resolution and the operations'
// data objects, against a scripted backend that records its calls.
#include <gtest/gtest.h>

#include <mutex>

#include "browser_fixture.hpp"
#include "qel/browser/operations.hpp"
#include "qel/browser/session.hpp"

namespace qel::browser {

namespace {

using namespace testing;

class FakeBackend final : public BrowserBackend {
 public:
  std::mutex mu;
  std::vector<std::string> calls;  // guarded by mu
  std::vector<KeyModifier> last_modifiers;
  std::optional<BrowserError> fail_with;  // every page operation fails with it when set
  bool title_fails = false;

  void record(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  template <class T>
  BrowserResult<T> answer(T v) {
    if (fail_with) return std::unexpected(*fail_with);
    return v;
  }
  BrowserResult<void> done() {
    if (fail_with) return std::unexpected(*fail_with);
    return {};
  }

  rt::awaitable<BrowserResult<std::string>> screenshot() override {
    record("screenshot");
    co_return answer(std::string("\x89PNG"));
  }
  rt::awaitable<BrowserResult<std::vector<AccessibilityNode>>> get_accessibility_tree() override {
    record("get_accessibility_tree");
    AccessibilityNode node;
    node.id = "ax_0";
    node.role = "button";
    co_return answer(std::vector<AccessibilityNode>{node});
  }
  rt::awaitable<BrowserResult<std::string>> page_title() override {
    record("page_title");
    if (title_fails) co_return std::unexpected(BrowserError::platform_internal("no title"));
    co_return answer(std::string("Title"));
  }
  rt::awaitable<BrowserResult<void>> navigate(std::string url) override {
    record("navigate " + url);
    co_return done();
  }
  rt::awaitable<BrowserResult<void>> click_at(double, double) override { co_return done(); }
  rt::awaitable<BrowserResult<void>> type_text(std::string) override { co_return done(); }
  rt::awaitable<BrowserResult<void>> press_key(std::string key, std::vector<KeyModifier> m) override {
    record("press_key " + key);
    last_modifiers = m;
    co_return done();
  }
  rt::awaitable<BrowserResult<void>> scroll(std::int32_t d) override {
    record("scroll " + std::to_string(d));
    co_return done();
  }
  rt::awaitable<BrowserResult<void>> click(std::string id) override {
    record("click " + id);
    co_return done();
  }
  rt::awaitable<BrowserResult<void>> type_into(std::string id, std::string) override {
    record("type_into " + id);
    co_return done();
  }
  rt::awaitable<BrowserResult<bool>> ready_state() override { co_return answer(true); }
  rt::awaitable<BrowserResult<bool>> wait_for(WaitCondition, std::uint64_t timeout_ms) override {
    record("wait_for");
    co_return answer(timeout_ms > 0);
  }
  rt::awaitable<BrowserResult<void>> set_cookies(std::vector<CookieParam> c) override {
    record("set_cookies " + std::to_string(c.size()));
    co_return done();
  }
  rt::awaitable<BrowserResult<void>> set_local_storage(std::string origin, StringPairs items) override {
    record("set_local_storage " + origin + " " + std::to_string(items.size()));
    co_return done();
  }
  rt::awaitable<BrowserResult<void>> set_extra_headers(StringPairs h) override {
    record("set_extra_headers " + std::to_string(h.size()));
    co_return done();
  }
  rt::awaitable<BrowserResult<void>> close() override {
    record("close");
    co_return done();
  }
  BrowserResult<std::string> current_url() const override { return std::string("http://127.0.0.1/x"); }
  std::pair<std::uint32_t, std::uint32_t> viewport() const override { return {800, 600}; }
};

// A launcher that counts launches, can be made to fail, and can be held at
// its start until released.
struct Launches {
  std::atomic<int> count{0};
  std::atomic<bool> fail{false};
  std::shared_ptr<FakeBackend> last;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  rt::Event started;
  std::shared_ptr<rt::Event> release;

  BackendLauncher launcher() {
    return [this](std::uint32_t w, std::uint32_t h) -> rt::awaitable<BrowserResult<std::shared_ptr<BrowserBackend>>> {
      count++;
      started.set();
      if (release) co_await release->wait();
      if (fail) co_return std::unexpected(BrowserError::browser_not_available("Config error: no browser"));
      sizes.emplace_back(w, h);
      last = std::make_shared<FakeBackend>();
      co_return std::shared_ptr<BrowserBackend>(last);
    };
  }
};

TEST(BrowserSlot, LaunchesOnceWithDefaultSizesAndKeepsTheSession) {
  Launches l;
  BrowserSlot slot(l.launcher());
  EXPECT_EQ(slot.get(), nullptr);
  auto first = run(slot.get_or_launch()).value();
  auto second = run(slot.get_or_launch(1024, 768)).value();
  EXPECT_EQ(first, second);
  EXPECT_EQ(l.count, 1);
  EXPECT_EQ(l.sizes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1280, 720}}));
  EXPECT_EQ(first->viewport, std::make_pair(1280u, 720u));
  EXPECT_EQ(slot.get(), first);
  EXPECT_FALSE(first->closed);
}

TEST(BrowserSlot, ConcurrentFirstCallsLaunchOneBrowser) {
  using Got = std::expected<std::shared_ptr<BrowserSession>, std::string>;
  Launches l;
  l.release = std::make_shared<rt::Event>();
  BrowserSlot slot(l.launcher());
  // All three run on the one thread of run(), so the second call goes as far
  // as it can (past its look at the empty slot, to its wait for the launch)
  // before the releaser is woken: the launch is held until both calls are in.
  rt::Event second_called;
  auto first = [&]() -> rt::awaitable<Got> { co_return co_await slot.get_or_launch(1024, 768); };
  auto second = [&]() -> rt::awaitable<Got> {
    co_await l.started.wait();  // the first launch is under way
    second_called.set();
    co_return co_await slot.get_or_launch(640, 480);
  };
  auto releaser = [&]() -> rt::awaitable<bool> {
    co_await second_called.wait();
    const bool empty = slot.get() == nullptr;
    l.release->set();
    co_return empty;
  };
  auto [a, b, empty_while_launching] = run(rt::join(first(), second(), releaser()));
  EXPECT_TRUE(empty_while_launching) << "nothing stored while launching";
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(l.count, 1);
  EXPECT_EQ((*a)->viewport, std::make_pair(1024u, 768u));
}

TEST(BrowserSlot, AFailedLaunchStoresNothingAndTheNextCallTriesAgain) {
  Launches l;
  l.fail = true;
  BrowserSlot slot(l.launcher());
  auto failed = run(slot.get_or_launch());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "launch chrome: Browser not available: Config error: no browser");
  EXPECT_EQ(slot.get(), nullptr);
  l.fail = false;
  EXPECT_TRUE(run(slot.get_or_launch()));
  EXPECT_EQ(l.count, 2);
}

TEST(BrowserSlot, AClosedSessionStaysAndNothingIsRelaunched) {
  Launches l;
  BrowserSlot slot(l.launcher());
  auto first = run(slot.get_or_launch()).value();
  ASSERT_TRUE(run(close_browser_session(*first)));
  auto second = run(slot.get_or_launch(1024, 768)).value();
  EXPECT_EQ(first, second);
  EXPECT_TRUE(second->closed);
  EXPECT_EQ(l.count, 1);
}

TEST(BrowserSession, CloseRunsOnceAndReportsFailures) {
  auto backend = std::make_shared<FakeBackend>();
  auto session = std::make_shared<BrowserSession>(backend, 800, 600);
  EXPECT_TRUE(run(close_browser_session(*session)));
  EXPECT_TRUE(run(close_browser_session(*session)));
  EXPECT_EQ(backend->calls, std::vector<std::string>{"close"});
  EXPECT_TRUE(session->closed);

  auto failing = std::make_shared<FakeBackend>();
  failing->fail_with = BrowserError::platform_internal("boom");
  BrowserSession s2(failing, 800, 600);
  auto r = run(close_browser_session(s2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "browser shutdown: Platform internal error: boom");
  EXPECT_TRUE(s2.closed);
  EXPECT_TRUE(run(close_browser_session(s2))) << "no second attempt";
}

TEST(BrowserSession, DroppingAnOpenSessionClosesItsBackend) {
  auto backend = std::make_shared<FakeBackend>();
  { BrowserSession s(backend, 800, 600); }
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(backend->mu);
    return backend->calls == std::vector<std::string>{"close"};
  }));
}

TEST(BrowserSession, ElementIdsResolveThroughTheLatestPerception) {
  auto backend = std::make_shared<FakeBackend>();
  auto session = std::make_shared<BrowserSession>(backend, 800, 600);
  EXPECT_EQ(run(session->resolve_element_id("el_0")), "el_0") << "no perception yet";
  // The session only holds the perception: an opaque token stands in for one.
  auto owner = std::make_shared<int>(7);
  std::shared_ptr<const PagePerception> token(owner, reinterpret_cast<const PagePerception*>(owner.get()));
  run(session->store_perception(token, {{"el_0", "ax_3"}, {"el_1", std::nullopt}, {"el_0", "ax_9"}}));
  struct Case {
    const char* id;
    const char* resolved;
  } cases[] = {
      {"el_0", "ax_3"},  // first match in element order
      {"el_1", "el_1"},  // no recorded node id
      {"EL_0", "EL_0"},  // exact comparison
      {"ax_5", "ax_5"},  // node ids pass through
  };
  for (const auto& c : cases) EXPECT_EQ(run(session->resolve_element_id(c.id)), c.resolved) << c.id;
  EXPECT_EQ(run(session->last_perception()), token);

  auto clicked = run(op_click(session, "el_0")).value();
  EXPECT_EQ(json::to_string(clicked), R"({"element_id":"el_0","resolved_to":"ax_3"})");
  auto typed = run(op_type(session, "ax_5", "secret text")).value();
  EXPECT_EQ(json::to_string(typed), R"({"element_id":"ax_5","resolved_to":"ax_5"})");
  EXPECT_EQ(backend->calls, (std::vector<std::string>{"click ax_3", "type_into ax_5"}));
}

TEST(BrowseOperations, DataObjects) {
  auto backend = std::make_shared<FakeBackend>();
  auto session = std::make_shared<BrowserSession>(backend, 800, 600);
  struct Case {
    OpResult result;
    const char* json;
  } cases[] = {
      // Where the page landed, as the backend tells it, not the address asked.
      {run(op_navigate(session, "http://a/")), R"({"url":"http://127.0.0.1/x"})"},
      {run(op_scroll(session, -300)), R"({"delta_y":-300})"},
      {run(op_keypress(session, "a", {})), R"({"key":"a","modifiers":[]})"},
      {run(op_keypress(session, "a", {"Control", "SHIFT", "hyper"})),
       R"({"key":"a","modifiers":["Control","SHIFT","hyper"]})"},
      {run(op_wait(session, "url_changed", 0)), R"({"condition":"url_changed","success":false})"},
      {run(op_wait(session, "page_loaded", 10)), R"({"condition":"page_loaded","success":true})"},
      {run(op_set_cookies(session, {})), R"({"cookies_set":0})"},
      {run(op_set_extra_headers(session, {{"A", "1"}, {"B", "2"}})), R"({"headers_set":2})"},
      {run(op_set_local_storage(session, "http://a", {{"k", "v"}})), R"({"items_set":1,"origin":"http://a"})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.result) << c.json;
    EXPECT_EQ(json::to_string(*c.result), c.json);
  }
  EXPECT_EQ(backend->last_modifiers, (std::vector<KeyModifier>{KeyModifier::Ctrl, KeyModifier::Shift}));
  EXPECT_EQ(backend->calls[6], "set_cookies 0") << "an empty cookie list still reaches the backend";

  const auto calls_before = backend->calls.size();
  auto unknown = run(op_wait(session, "Page_Loaded", 10));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown wait condition: Page_Loaded");
  EXPECT_EQ(backend->calls.size(), calls_before) << "no backend call";

  backend->fail_with = BrowserError::page_closed();
  auto closed = run(op_navigate(session, "http://a/"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "Browser not available: Page closed");
}

TEST(BrowseOperations, ObserveInputsKeepGoingWithoutATitle) {
  auto backend = std::make_shared<FakeBackend>();
  backend->title_fails = true;
  auto session = std::make_shared<BrowserSession>(backend, 800, 600);
  auto in = run(observe_inputs(session)).value();
  EXPECT_EQ(in.title, "");
  EXPECT_EQ(in.url, "http://127.0.0.1/x");
  EXPECT_EQ(in.nodes.size(), 1u);
  EXPECT_EQ(in.viewport, std::make_pair(800u, 600u));
  std::sort(backend->calls.begin(), backend->calls.end());
  EXPECT_EQ(backend->calls, (std::vector<std::string>{"get_accessibility_tree", "page_title", "screenshot"}));
}

}  // namespace
}  // namespace qel::browser
