// Tabs and windows the page opens (a target=_blank link, window.open): the
// newest becomes the page the next steps act on, brought to the front, as a
// user would see it; one that closes itself (a window closed once its form is
// saved) gives way to the page under it that opened it.
//
// Why the front matters: a page in the background draws no frames, and input
// events and screenshots wait for one. A step on the page left behind a new
// tab would wait for an answer that never comes.
#include <algorithm>
#include <mutex>

#include "backend/state.hpp"
#include "qel/base/gcc12_warnings.hpp"

namespace qel::browser {

namespace {

constexpr std::string_view kCrashed = "the page crashed";

// Whether the browser answered (a target already gone answers too).
rt::awaitable<bool> close_target(ChromiumBackend::State& s, const std::string& target_id, rt::TimePoint by) {
  json::Value params = object({{"targetId", target_id}});
  auto reply = co_await s.conn->call("Target.closeTarget", params, {}, within(by, std::chrono::seconds(5)));
  co_return !cdp::timed_out(reply);
}

// Whether the browser answers a question of its own (no page's renderer in
// the way) within `timeout`.
rt::awaitable<bool> browser_answers(ChromiumBackend::State& s, rt::Duration timeout) {
  auto reply = co_await s.conn->probe("Browser.getVersion", json::Value(), {}, timeout);
  co_return !cdp::timed_out(reply);
}

// `page` becomes the current page, with `openers` under it; false when the
// backend was closed meanwhile.
rt::awaitable<bool> make_current(ChromiumBackend::State& s, const PageHandle& page, std::vector<PageHandle> openers,
                                 rt::TimePoint by) {
  {
    auto guard = co_await s.page_lock.write();
    if (!s.page) co_return false;
    s.page = page;
    s.openers = std::move(openers);
  }
  {
    std::lock_guard lock(s.session_mu);
    s.page_session = page.session_id;
  }
  // The element ids of the last observe stay: they are of the page and the
  // document they were read from (element_left), so a window's ids fail on
  // the page under it, and the ids of the page that opened a window work
  // on it again once the window has closed itself.
  const rt::Duration brief = std::min<rt::Duration>(s.unresponsive_after, std::chrono::seconds(1));
  auto url = co_await query_url(s, page, within(by, brief));
  // A tab still at its first empty document has no address of its own.
  set_cached_url(s, url && !url->empty() ? std::move(*url) : std::string("about:blank"));
  co_return true;
}

// `below`, a page under the current one, becomes the current page in
// front, with `openers` under it; false when the backend was closed
// meanwhile.
rt::awaitable<bool> opener_current(ChromiumBackend::State& s, const PageHandle& below, std::vector<PageHandle> openers,
                                   rt::TimePoint by) {
  {
    std::lock_guard lock(s.watch->mu);
    s.watch->page_session = below.session_id;
    s.watch->page_target = below.target_id;
    // Another document for the steps: the opener's own, as it is now.
    s.watch->load.loading = false;
    s.watch->load.bare = false;
    s.watch->load.held = 0;
    s.watch->load.under_way = false;
    s.watch->load.empty = false;
    s.watch->load.written = false;
    s.watch->load.loader.clear();  // its events were not followed while it was under the window
    ++s.watch->load.begun;
    ++s.watch->load.commits;
  }
  co_await bring_to_front(s, below, by);
  co_return co_await make_current(s, below, std::move(openers), by);
}

// What became of a page to take in.
struct TakeIn {
  std::optional<PageHandle> page;  // taken in
  bool timed_out = false;          // not taken in by its time (the browser or the page silent)
  bool crashed = false;            // its renderer ended while it was taken in (closed then)
};

// Takes in the page `opened`, which the current page (or one under it)
// opened, by `by`, or by `slow_by` while the browser answers (a page still
// at work on its load); none when it is gone already (or crashed, closed
// then), or when it ran out of time (it is then left open).
rt::awaitable<TakeIn> take_in(ChromiumBackend::State& s, const PageWatch::Opened& opened, rt::TimePoint by,
                              rt::TimePoint slow_by) {
  std::uint64_t begun = 0;
  auto page = co_await attach_page(*s.conn, opened.target_id, s.width.load(), s.height.load(), s.watch, true,
                                   &begun, by, slow_by);
  if (!page) {
    {
      // The current page stays the one whose events count, its loading as
      // they told it meanwhile.
      std::lock_guard lock(s.watch->mu);
      s.watch->incoming_session.clear();
      s.watch->incoming_target.clear();
    }
    if (unanswered_opening(page.error())) co_return TakeIn{std::nullopt, true};
    co_await close_target(s, opened.target_id, by);
    co_return TakeIn{std::nullopt, false, page.error().to_string().ends_with(kCrashed)};
  }
  co_await apply_settings(s, *page, by);
  co_await bring_to_front(s, *page, by);
  // Its first load may have begun, or even ended, before its events were
  // followed: it counts as loading until its document tells otherwise. A
  // window still at its first empty document, asked for another address,
  // has its load to come.
  const rt::Duration brief = std::min<rt::Duration>(s.unresponsive_after, std::chrono::seconds(1));
  const bool wanted_blank = opened.url.empty() || opened.url == "about:blank";
  // Whether a document of its own came in before its events were followed:
  // the browser keeps the tab's history itself, and tells it also while the
  // page's script runs on.
  bool own = wanted_blank;
  if (!own) {
    auto history = co_await s.conn->call("Page.getNavigationHistory", json::Value(), page->session_id,
                                         within(by, brief));
    if (history) {
      const json::Array* entries = (*history)["entries"].get_array();
      const auto at = (*history)["currentIndex"].get_i64();
      if (entries && at && *at >= 0 && static_cast<std::size_t>(*at) < entries->size()) {
        const std::string* url = (*entries)[static_cast<std::size_t>(*at)]["url"].get_string();
        own = url && !url->empty() && *url != "about:blank";
      }
    }
  }
  json::Value params = object({{"expression", "[document.readyState, location.href]"}, {"returnByValue", true}});
  auto reply = co_await s.conn->probe("Runtime.evaluate", params, page->session_id, within(by, brief));
  bool complete = false;
  bool blank = false;  // it answered, showing its first empty document
  if (reply) {
    const json::Array* state = (*reply)["result"]["value"].get_array();
    if (state && state->size() == 2 && (*state)[0].get_string() && (*state)[1].get_string()) {
      complete = *(*state)[0].get_string() == "complete";
      if (*(*state)[1].get_string() != "about:blank") own = true;
      else blank = true;
    }
  }
  std::optional<std::uint64_t> hold;
  {
    std::lock_guard lock(s.watch->mu);
    LoadState& load = s.watch->load;
    if (s.watch->page_session == page->session_id && own) {
      // It shows a document of its own, or the empty one it was asked for:
      // the end of its load is no download's. One held has ended.
      const bool held = load.held != 0;
      load.bare = false;
      load.held = 0;
      load.under_way = false;
      load.empty = false;
      // Done, unless its events told of a load meanwhile, which they follow.
      if ((complete && load.begun == begun) || held) load.loading = false;
    } else if (s.watch->page_session == page->session_id && blank && load.bare && load.loading && load.held == 0 &&
               !load.under_way) {
      // Still empty, and its events, followed from before its setup was
      // answered, told of no load under way: its load ended before they
      // were followed, with no document (a 204, a download in a window the
      // browser keeps), and no event will say so. Held for a moment, in
      // case it is only about to begin (its start then lets go of the
      // hold); a blank page after that.
      load.held = ++s.watch->holds;
      hold = load.held;
    }
  }
  if (hold) (void)rt::spawn_detached(release_hold(s.watch, *hold, brief));
  co_return TakeIn{*page, false};
}

// After a tab or window that never finished its load was closed: a window
// of the same site as `under` (the page the steps now act on) shares its
// renderer, whose one thread the window's script may still hold (closing
// the window does not stop it, and the window's own session, set up too
// late, cannot). Such a script is stopped through `under`'s session, so
// that the page under it is judged afresh by the next step rather than
// called stopped for a script that was not its own. What became of it:
// nothing to stop when `under` answered a trivial question; and a page
// that still answers nothing once told to stop is held by what no stop
// reaches (a request it waits on in its script, a server that holds it),
// not said to be freed.
enum class SharedScript { none, stopped, still_held };

rt::awaitable<SharedScript> stop_shared_script(ChromiumBackend::State& s, const PageHandle& under) {
  if (co_await probe_page(s, under, s.unresponsive_after) != Probe::silent) co_return SharedScript::none;
  const rt::Duration brief = std::min<rt::Duration>(s.unresponsive_after, std::chrono::seconds(1));
  (void)co_await s.conn->call("Runtime.terminateExecution", json::Value(), under.session_id, brief);
  if (co_await probe_page(s, under, brief) == Probe::silent) co_return SharedScript::still_held;
  co_return SharedScript::stopped;
}

std::string shared_script_text(SharedScript what) {
  switch (what) {
    case SharedScript::none:
      return "";
    case SharedScript::stopped:
      return " (that page did not answer either, and the script that held it was stopped)";
    case SharedScript::still_held:
      return " (that page did not answer either, and its script, told to stop, still held it: the next steps wait "
             "for it as for any page that does not answer)";
  }
  return "";
}

// The page a take-in failed on, as its error names it.
std::string opened_page(const PageWatch::Opened& o) {
  std::string text = "the tab or window the page opened";
  if (!o.url.empty()) text += " (" + o.url + ")";
  return text;
}

}  // namespace

rt::awaitable<void> bring_to_front(ChromiumBackend::State& s, const PageHandle& page, std::optional<rt::TimePoint> by) {
  json::Value params = object({{"targetId", page.target_id}});
  (void)co_await s.conn->call("Target.activateTarget", params, {}, within(by, std::chrono::seconds(5)));
}

namespace {

// follow_front with replace_mu held, done by `by`. The pages whose take-in
// ran out of time and are to be tried again go to `later`.
rt::awaitable<BrowserResult<bool>> follow_locked(ChromiumBackend::State& s, rt::TimePoint by, rt::TimePoint slow_by,
                                                 std::vector<PageWatch::Opened>& later) {
  bool moved = false;
  // Each round takes in what the pages opened meanwhile; a page that opens
  // windows without end is not followed for ever.
  for (int round = 0; round < 4; ++round) {
    std::vector<PageWatch::Opened> opened;
    bool closed = false;
    {
      std::lock_guard lock(s.watch->mu);
      opened = std::exchange(s.watch->opened, {});
      closed = std::exchange(s.watch->front_closed, false);
    }
    PageHandle current;
    std::vector<PageHandle> openers;
    {
      auto page_guard = co_await s.page_lock.read();
      if (!s.page) co_return moved;
      current = *s.page;
      openers = s.openers;
    }
    // A page that went away without crashing was closed: by itself, as a
    // window does once its form is saved (its end may be told before the
    // event that says so).
    if (auto why = s.conn->session_failure(current.session_id); why && *why == cdp::kWentAway) closed = true;
    if (opened.empty() && (!closed || openers.empty())) co_return moved;
    // Back to the newest page under the current one that is still there;
    // false when the backend was closed meanwhile. With none left, the
    // current page's end is told as any page's (page_failure).
    auto go_under = [&]() -> rt::awaitable<bool> {
      while (!openers.empty()) {
        PageHandle below = openers.back();
        openers.pop_back();
        if (s.conn->session_failure(below.session_id)) {
          // It crashed too (or went away): closed, not left open unseen.
          (void)co_await close_target(s, below.target_id, by);
          continue;
        }
        if (!co_await opener_current(s, below, openers, by)) co_return false;
        current = below;
        moved = true;
        break;
      }
      co_return true;
    };
    if (closed) {
      const bool open = co_await go_under();
      if (!open) co_return moved;
    }
    for (std::size_t i = 0; i < opened.size(); ++i) {
      const auto& o = opened[i];
      // A page opened by none of ours (a page that was closed) is not kept.
      const bool ours = o.opener_id == current.target_id ||
                        std::any_of(openers.begin(), openers.end(),
                                    [&](const PageHandle& p) { return p.target_id == o.opener_id; });
      if (!ours) {
        co_await close_target(s, o.target_id, by);
        continue;
      }
      auto taken = co_await take_in(s, o, by, slow_by);
      // The steps would act on the page behind it: the step fails, telling
      // what became of it. What was opened after it waits for the next step.
      auto fail = [&](BrowserError e) -> BrowserResult<bool> {
        later.insert(later.end(), opened.begin() + static_cast<std::ptrdiff_t>(i) + 1, opened.end());
        return std::unexpected(std::move(e));
      };
      if (taken.timed_out) {
        // A browser that does not answer fails the step; what it opened
        // waits for it. A browser that answers has a page that did not
        // finish its load in a navigation's time: it is closed, as a load
        // that cannot finish is stopped.
        const rt::Duration brief = std::min<rt::Duration>(s.unresponsive_after, std::chrono::seconds(1));
        if (!co_await browser_answers(s, within(by, brief))) {
          later.push_back(o);
          co_return fail(BrowserError::browser_not_available(front_silent_text(s)));
        }
        co_await close_target(s, o.target_id, by);
        const SharedScript stopped = co_await stop_shared_script(s, current);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(kNavigateTimeout).count();
        co_return fail(BrowserError::navigation_failed(
            opened_page(o) + " did not finish loading within " + std::to_string(ms) +
            " ms (the navigation's time limit); it was closed, and the next steps act on the page under it" +
            shared_script_text(stopped)));
      }
      if (taken.crashed) {
        // A window of the site of the page that opened it shares that
        // page's renderer, and crashed with it: that page is closed too
        // when one under it is still there, so that the next steps act on
        // a page that answers rather than telling a second crash.
        bool both = false;
        const bool under = std::any_of(openers.begin(), openers.end(),
                                       [&](const PageHandle& p) { return !s.conn->session_failure(p.session_id); });
        if (under && o.opener_id == current.target_id) {
          const auto why = s.conn->session_failure(current.session_id);
          if (why && *why == kCrashed) {
            const bool answered = co_await close_target(s, current.target_id, by);
            if (answered) {
              both = true;
              const bool open = co_await go_under();
              if (!open) co_return moved;
            }
          }
        }
        co_return fail(BrowserError::browser_not_available(
            opened_page(o) + (both ? " crashed with the page that opened it; both were closed, and the next steps "
                                     "act on the page under them"
                                   : " crashed; it was closed, and the next steps act on the page under it")));
      }
      if (!taken.page) continue;
      openers.push_back(current);
      if (openers.size() > kOpenersKept) {
        co_await close_target(s, openers.front().target_id, by);
        openers.erase(openers.begin());
      }
      if (!co_await make_current(s, *taken.page, openers, by)) co_return moved;
      current = *taken.page;
      moved = true;
    }
  }
  co_return moved;
}

}  // namespace

rt::awaitable<BrowserResult<bool>> follow_front(ChromiumBackend::State& s) {
  // Bounded as freeing a page is: a stopped browser does not hold the step
  // for a tab's time-outs.
  // A page still at work on its load while the browser answers is waited
  // for as its load would be.
  const rt::TimePoint start = std::chrono::steady_clock::now();
  const rt::TimePoint by = start + s.unresponsive_after + kRecoveryGrace;
  auto guard = co_await s.replace_mu.lock();
  std::vector<PageWatch::Opened> later;
  auto moved = co_await follow_locked(s, by, start + kNavigateTimeout, later);
  if (!later.empty()) {
    // Before what was opened meanwhile: oldest first.
    std::lock_guard lock(s.watch->mu);
    s.watch->opened.insert(s.watch->opened.begin(), later.begin(), later.end());
  }
  co_return moved;
}

rt::awaitable<BrowserResult<bool>> back_to_opener(ChromiumBackend::State& s, const PageHandle& page) {
  const rt::TimePoint start = std::chrono::steady_clock::now();
  const rt::TimePoint by = start + s.unresponsive_after + kRecoveryGrace;
  // One caller at a time, from the look to the move: two steps that found
  // the same crashed page (two threads of the program) would each close it
  // and go a page down, past the one under it.
  auto replacing = co_await s.replace_mu.lock();
  {
    auto guard = co_await s.page_lock.read();
    if (!s.page) co_return false;
    // Another caller dealt with it meanwhile: the steps' page answers.
    if (s.page->session_id != page.session_id || !s.conn->session_failure(page.session_id)) {
      co_return !s.conn->session_failure(s.page->session_id);
    }
    const bool under = std::any_of(s.openers.begin(), s.openers.end(),
                                   [&](const PageHandle& p) { return !s.conn->session_failure(p.session_id); });
    if (!under) co_return false;
  }
  // A browser that does not answer within the page's own limit has closed
  // nothing: saying the steps act on the page under it would be untrue,
  // and a blank page in its place could not be opened either.
  json::Value params = object({{"targetId", page.target_id}});
  auto closed = co_await s.conn->call("Target.closeTarget", params, {}, s.unresponsive_after);
  if (cdp::timed_out(closed)) co_return std::unexpected(BrowserError::browser_not_available(closing_silent_text(s)));
  {
    std::lock_guard lock(s.watch->mu);
    s.watch->front_closed = true;
  }
  std::vector<PageWatch::Opened> later;
  auto moved = co_await follow_locked(s, by, start + kNavigateTimeout, later);
  if (!later.empty()) {
    std::lock_guard lock(s.watch->mu);
    s.watch->opened.insert(s.watch->opened.begin(), later.begin(), later.end());
  }
  if (!moved) co_return std::unexpected(moved.error());
  if (!*moved) co_return false;
  auto guard = co_await s.page_lock.read();
  co_return s.page && s.page->session_id != page.session_id;
}

rt::awaitable<BrowserResult<std::optional<PageHandle>>> back_from_undrawn(ChromiumBackend::State& s,
                                                                          const PageHandle& page,
                                                                          const std::string& element_id,
                                                                          const CachedElement& element,
                                                                          StepLoads& step) {
  const rt::TimePoint by = std::chrono::steady_clock::now() + s.unresponsive_after + kRecoveryGrace;
  auto replacing = co_await s.replace_mu.lock();
  PageHandle below;
  std::vector<PageHandle> rest;
  {
    auto guard = co_await s.page_lock.read();
    if (!s.page || s.page->session_id != page.session_id || s.openers.empty()) co_return std::nullopt;
    below = s.openers.back();
    rest = s.openers;
    rest.pop_back();
  }
  // A window whose load ended with nothing of its own is not waited for
  // while its end is held: whether the browser closes it (a download) or it
  // stays as its opener built it, the step is the opener's.
  const bool blank = undrawn(s, page) || blank_held(s, page);
  if (below.session_id != element.session || !blank || s.conn->session_failure(below.session_id)) {
    co_return std::nullopt;
  }
  // The element is looked for before anything moves: a step whose element
  // the opener has since removed, or left with its document, fails as it
  // would there, with the window still in front as the page the steps act
  // on (the opener reads as it is also behind the window).
  if (auto left = co_await element_left(s, below, element_id, element, step)) co_return std::unexpected(*left);
  if (auto removed = co_await element_removed(s, below, element_id, element, step)) {
    co_return std::unexpected(*removed);
  }
  // The window stays open as its opener built it, behind: nothing of ours
  // changes it, and its opener may write into it still. A page that opens
  // such windows again and again leaves no more than a few.
  if (!co_await opener_current(s, below, std::move(rest), by)) co_return std::optional<PageHandle>();
  std::optional<PageHandle> oldest;
  {
    auto guard = co_await s.page_lock.write();
    s.left_behind.push_back(page);
    if (s.left_behind.size() > kOpenersKept) {
      oldest = s.left_behind.front();
      s.left_behind.erase(s.left_behind.begin());
    }
  }
  if (oldest) co_await close_target(s, oldest->target_id, by);
  co_return std::optional<PageHandle>(below);
}

rt::awaitable<BrowserResult<void>> ChromiumBackend::follow_front() {
  auto self = shared_from_this();
  auto moved = co_await qel::browser::follow_front(*s_);
  if (!moved) co_return std::unexpected(moved.error());
  co_return BrowserResult<void>{};
}

}  // namespace qel::browser
