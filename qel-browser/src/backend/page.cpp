// Page domain operations: navigation, screenshot, title, readiness, waits.
#include <algorithm>
#include <limits>

#include <cctype>

#include "backend/state.hpp"
#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/text.hpp"

namespace qel::browser {

std::string base64_decode(std::string_view in) {
  static const auto table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
  }();
  std::string out;
  out.reserve(in.size() / 4 * 3);
  int acc = 0, bits = 0;
  for (unsigned char c : in) {
    int v = table[c];
    if (v < 0) continue;  // padding and line breaks
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

namespace {

// now + ms, or the end of time when that would overflow.
rt::TimePoint saturating_deadline(std::uint64_t ms) {
  auto now = std::chrono::steady_clock::now();
  auto room = std::chrono::duration_cast<std::chrono::milliseconds>(rt::TimePoint::max() - now).count();
  if (room <= 0 || ms >= static_cast<std::uint64_t>(room)) return rt::TimePoint::max();
  return now + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// The accessible names and values of the page's nodes, or nullopt when the
// tree cannot be read now; the error is the text of a page that stopped
// responding while it was read (a script that runs all along holds the read),
// which was freed.
rt::awaitable<std::expected<std::optional<std::vector<std::string>>, std::string>> accessible_texts(
    ChromiumBackend::State& s, const PageHandle& page, bool with_values, rt::Duration timeout) {
  auto read = page_call(s, page, "Accessibility.getFullAXTree", json::Value(), timeout);
  auto [tree, held] = co_await watched(s, page, std::move(read));
  if (held) co_return std::unexpected(std::move(*held));
  if (!tree) co_return std::nullopt;
  std::vector<std::string> texts;
  if (auto nodes = (*tree)["nodes"].get_array()) {
    for (const auto& n : *nodes) {
      if (n["ignored"].get_bool().value_or(false)) continue;
      if (auto name = n["name"]["value"].get_string()) texts.push_back(*name);
      if (with_values) {
        if (auto value = n["value"]["value"].get_string()) texts.push_back(*value);
      }
    }
  }
  co_return texts;
}

// The scheme of an address as the browser will read it: blanks and control
// characters around it are dropped, and tabs and line breaks anywhere in it
// ("java\tscript:"), before the scheme is taken and lower-cased. Empty when
// the address has none.
std::string scheme_of(std::string_view url, std::string& rest) {
  std::string clean;
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') clean.push_back(c);
  }
  std::size_t first = 0;
  while (first < clean.size() && static_cast<unsigned char>(clean[first]) <= 0x20) ++first;
  clean.erase(0, first);
  auto colon = clean.find(':');
  if (colon == std::string::npos || colon == 0) return {};
  std::string scheme = text::to_lower(std::string_view(clean).substr(0, colon));
  for (char c : scheme) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return {};
  }
  rest = text::to_lower(std::string_view(clean).substr(colon + 1));
  return scheme;
}

// nullopt when navigate may go to `url`, else why not.
std::optional<std::string> refused_address(std::string_view url, const std::vector<std::string>& extra) {
  std::string rest;
  const std::string scheme = scheme_of(url, rest);
  if (scheme.empty()) return std::nullopt;  // no scheme: the browser refuses it as an invalid URL
  if (std::find(extra.begin(), extra.end(), scheme) != extra.end()) return std::nullopt;
  if (scheme == "http" || scheme == "https" || scheme == "data") return std::nullopt;
  if (scheme == "about") {
    auto end = rest.find_first_of("?#");
    std::string_view page = std::string_view(rest).substr(0, end);
    while (!page.empty() && (page.back() == ' ' || static_cast<unsigned char>(page.back()) < 0x20)) page.remove_suffix(1);
    if (page == "blank") return std::nullopt;
  }
  return "the address scheme \"" + scheme + ":\" is not allowed (only http, https, data and about:blank; " +
         kAllowSchemesVariable + " allows others)";
}

}  // namespace

namespace {

// What the page's events have told of one navigation. Written by follow_load
// and read by the navigation, which run interleaved on one executor (never
// at once), so the fields need no lock.
struct LoadProgress {
  bool committed = false;  // the new document is in the frame
  bool loaded = false;     // its load event fired, or the frame stopped loading
  bool other = false;      // another navigation's document came in first (a form submitted just before)
  bool own = false;        // this navigation's document came in: what comes after is that page's own doing
  bool ended = false;      // the page's events ended (a crash, the tab or the browser gone)
  bool stop = false;       // set by the navigation: nothing more to follow
  rt::Event settled;       // loaded or ended
};

// Follows the events of the navigation of `frame` whose loader is `loader`
// until it has loaded, the page's events end, or `p.stop` is set; answers
// whether it loaded. The load of another navigation's document (a form an
// earlier step submitted, which won the race) is not this one's: it settles
// only as a load of a document that is not the one asked for. A load told
// before any document came in is the previous document's.
rt::awaitable<bool> follow_load(cdp::EventWaiter& events, std::string frame, std::string loader, LoadProgress& p) {
  while (!p.stop) {
    auto got = co_await events.next_within(std::chrono::milliseconds(100));
    if (!got) continue;  // nothing yet: look at `stop` again
    if (!*got) {
      p.ended = true;
      p.settled.set();
      co_return false;
    }
    const cdp::Event& e = **got;
    if (e.method == "Page.frameNavigated") {
      const json::Value& f = e.params["frame"];
      if (!f.find("parentId") && f["id"].get_string() && *f["id"].get_string() == frame) {
        if (f["loaderId"].get_string() && *f["loaderId"].get_string() != loader) {
          // Once this navigation's document is in, a navigation it begins
          // (a script or a refresh that sends it on) is a load of that page.
          if (!p.own) p.other = true;
        } else {
          p.committed = true;
          p.own = true;
          p.other = false;
        }
      }
    } else if (e.method == "Page.loadEventFired" ||
               (e.params["frameId"].get_string() && *e.params["frameId"].get_string() == frame)) {
      // Before any document came in, a load or a stop is the page being
      // left (its own load ending as this navigation began): this
      // navigation's document, when it comes, still has its load ahead.
      if (!p.committed && !p.other) continue;
      p.loaded = true;
      p.settled.set();
      co_return true;
    }
  }
  co_return p.loaded;
}

// What became of a navigation that was sent.
enum class Journey {
  settled,    // loaded, or the page's events ended (told by the checks after)
  timed_out,  // not loaded within the navigation's time limit
  replaced,   // the page being left did not let it in: a blank page is in its place
  failed,     // the page being left did not let it in and no page could replace it
  browser_silent,  // the same, the browser not answering in time
};

}  // namespace

rt::awaitable<BrowserResult<void>> ChromiumBackend::navigate(std::string url) {
  auto self = shared_from_this();
  // A window or tab that closes itself meanwhile (its timer, a new tab that
  // became a download) leaves the page that opened it in front: the
  // navigate is that page's then, asked again there once.
  auto page = co_await current_page(*s_);
  if (!page) co_return std::unexpected(page.error());
  auto done = co_await navigate_front(url);
  if (done || !closed_itself(*s_, *page)) co_return done;
  if (co_await front_moved_from(*s_, *page)) done = co_await navigate_front(std::move(url));
  co_return done;
}

rt::awaitable<BrowserResult<void>> ChromiumBackend::navigate_front(std::string url) {
  auto failed = [](std::string why) { return std::unexpected(BrowserError::navigation_failed(std::move(why))); };
  if (auto why = refused_address(url, s_->extra_schemes)) co_return failed(*why);
  auto page = co_await current_page(*s_);
  if (!page) co_return std::unexpected(page.error());
  // A page still loading is judged by this time limit alone, not by how
  // long it leaves a question unanswered: a load script may work for
  // seconds, and so may the engine on a large page.
  const rt::TimePoint deadline = std::chrono::steady_clock::now() + kNavigateTimeout;
  auto left = [&] { return std::max<rt::Duration>(deadline - std::chrono::steady_clock::now(), rt::Duration::zero()); };
  // Freeing or replacing a page shares that limit, with a little more: a
  // browser that does not answer (stopped, or its renderers stopped) fails
  // the step then rather than after a tab opening's own time-outs.
  const rt::TimePoint recovered_by = deadline + kRecoveryGrace;
  // The browser is heard while the navigation is waited for: one that
  // answers nothing by the limit can neither stop the load nor free the
  // page, and the step ends then.
  BrowserHearing browser;
  auto freed_text = [&](Freed freed) {
    return not_loaded_text(freed);
  };

  // The page being left must answer first: a navigation sent into a page
  // that does not never commits. Stopping the script of a page we leave
  // costs nothing, so it gets little time; a page that crashed gives way to
  // a new one.
  const rt::Duration brief = std::min<rt::Duration>(s_->unresponsive_after, std::chrono::seconds(1));
  bool stopped_once = false;
  const Probe probe = co_await probe_page(*s_, *page, brief);
  switch (probe) {
    case Probe::answered:
      break;
    case Probe::silent:
      (void)co_await s_->conn->call("Runtime.terminateExecution", json::Value(), page->session_id, brief);
      stopped_once = true;
      break;
    case Probe::crashed:
    case Probe::gone:
      // A page that closed itself over the page that opened it gives way to
      // that page (navigate), not to a blank page, which would close it too.
      if (closed_itself(*s_, *page)) {
        bool under = false;
        {
          auto guard = co_await s_->page_lock.read();
          under = !s_->openers.empty();
        }
        if (under) co_return failed(std::string(cdp::kWentAway));
      }
      // A crashed tab or window that a page opened is closed and that page
      // kept: a new page in place of the crashed one would close every tab,
      // the opener and what was done there with it. The crash is told as by
      // any first step after it, and the navigate is left to the next run,
      // which would leave the opener's page.
      if (probe == Probe::crashed) {
        auto back = co_await back_to_opener(*s_, *page);
        if (!back && back.error().detail.starts_with(kBrowserSilent)) {
          co_return std::unexpected(BrowserError::browser_not_available("the page crashed; " + back.error().detail));
        }
        if (!back) co_return std::unexpected(back.error());
        if (*back) co_return std::unexpected(BrowserError::browser_not_available(crashed_under_text()));
      }
      if (auto fresh = co_await replace_page(*s_, *page, recovered_by); !fresh) {
        if (unanswered_opening(fresh.error())) co_return failed(browser_silent_text());
        co_return std::unexpected(fresh.error());
      }
      break;
  }

  // Until the new document is in the frame, the page being left holds the
  // navigation: a script of it that never yields, or a pagehide, unload,
  // scroll or wheel handler that never returns, keeps the navigation out.
  // Such a page is asked now and then whether it answers; one that does not
  // has its script stopped, and, when that does not let the navigation in,
  // its tab is closed and the navigation goes to a blank page in its place.
  // Once the new document is in, only the time limit counts.
  auto journey = [&](const PageHandle& on, LoadProgress& p) -> rt::awaitable<Journey> {
    for (;;) {
      if (left() <= rt::Duration::zero()) co_return Journey::timed_out;
      browser.poll(*s_);
      const rt::Duration slice = std::min(left(), p.committed ? kHearEvery : brief);
      (void)co_await rt::with_timeout(p.settled.wait(), slice);
      if (p.loaded || p.ended) co_return Journey::settled;
      if (p.committed) continue;
      const Probe alive = co_await probe_page(*s_, on, brief);
      // A commit told meanwhile: it is the new document that is busy.
      if (p.committed || p.loaded || p.ended) continue;
      if (alive == Probe::answered) continue;  // a slow server, not a stuck page
      if (alive != Probe::silent) co_return Journey::settled;
      if (!stopped_once) {
        stopped_once = true;
        (void)co_await s_->conn->call("Runtime.terminateExecution", json::Value(), on.session_id, brief);
        continue;
      }
      auto fresh = co_await replace_page(*s_, on, recovered_by);
      if (fresh) co_return Journey::replaced;
      co_return unanswered_opening(fresh.error()) ? Journey::browser_silent : Journey::failed;
    }
  };

  // A navigation that ran out of time is stopped (or the page would load
  // later, under whatever step comes next), and a page that does not answer
  // then (a load script that never yields, alerts without end, a request
  // its server holds) is freed, so that the next step finds a page that
  // does. One whose document came in (`shown`: a server that stopped in the
  // middle of its page, a frame that never came, a very large page the
  // browser's engine is still at work on, on a busy machine) leaves the page
  // in front as far as it loaded, and says so: the next steps act on it, not
  // on the page before.
  auto give_up = [&](const PageHandle& on, bool shown) -> rt::awaitable<BrowserResult<void>> {
    if (browser.silent(*s_)) co_return failed(load_unheard(*s_, on));
    (void)co_await s_->conn->call("Page.stopLoading", json::Value(), on.session_id, brief);
    bool stuck = co_await probe_page(*s_, on, brief) == Probe::silent;
    if (stuck && shown) stuck = co_await why_silent(*s_, on) == Silence::held;
    if (stuck) co_return failed(freed_text(co_await free_page(*s_, on, recovered_by)));
    co_await refresh_current_url(*s_);
    co_return failed(load_stopped_text(false) + (shown ? ", and the page is shown as far as it loaded" : ""));
  };

  // Whether a navigation that the browser answered with `error` was aborted
  // because another one took its place: a document of another loader than
  // this one's (`own`) came in since `commits`. Only an abort can be that:
  // any other error is this navigation's own (its server failed, its error
  // page came in), and is its answer, as is an abort that no other document
  // follows (a download, a 204). The other document comes in once its
  // server answers and its renderer takes it, which may be seconds on a busy
  // machine: while a navigation the page asked for is on its way (asked
  // since `requested`, or asked with no document since and not ended) it
  // is waited for as long as the frame still loads, within this
  // navigation's own limit (the one it would have had for its own
  // document). The page being left may still be at work on its own load (an
  // image, a frame that never ends): that is no navigation on its way, and
  // gets a second, for one not told in time.
  auto taken_over = [&](const PageHandle& on, const std::string& error, std::uint64_t commits,
                        std::uint64_t requested, const std::string& own) -> rt::awaitable<bool> {
    if (error != "net::ERR_ABORTED") co_return false;
    const rt::TimePoint unasked_until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
      const LoadState load = load_state(*s_, on);
      if (load.commits != commits && load.loader != own) co_return true;
      if (!load.loading || ended() || s_->conn->session_failure(on.session_id)) co_return false;
      if (left() <= rt::Duration::zero()) co_return false;
      const bool asked = load.requested != requested ||
                         (load.requested != load.settled && load.commits == load.commits_when_requested);
      if (!asked && std::chrono::steady_clock::now() >= unasked_until) co_return false;
      co_await rt::sleep_for(std::min<rt::Duration>(std::chrono::milliseconds(20), left()));
    }
  };

  // Another navigation may take this one's place: a form an earlier step
  // submitted whose answer comes in first (it aborts this one, or its
  // document comes in instead), or the page's own script. This one is then
  // asked for again, once; a page that takes its place again fails it.
  bool asked_again = false;
  std::optional<std::string> error_text;
  std::string loader;  // of this navigation's document
  bool replaced_once = false;  // the page being left was replaced by a blank one
  bool loaded = false;  // this navigation's own document came in and its load ended
  for (;;) {
    page = co_await current_page(*s_);
    if (!page) co_return std::unexpected(page.error());
    // Listen before asking, so that a fast load is not missed.
    auto events = s_->conn->wait_events(page->session_id,
                                        {"Page.frameNavigated", "Page.loadEventFired", "Page.frameStoppedLoading"});
    const LoadState before = load_state(*s_, *page);
    const std::uint64_t commits = before.commits;
    json::Value params = object({{"url", url}});
    rt::Event asked;
    auto ask = [&]() -> rt::awaitable<cdp::Reply> {
      auto r = co_await page_call(*s_, *page, "Page.navigate", params, left());
      asked.set();
      co_return r;
    };
    auto hear = [&]() -> rt::awaitable<bool> {
      while (!asked.is_set()) {
        browser.poll(*s_);
        (void)co_await rt::with_timeout(asked.wait(), kHearEvery);
      }
      co_return true;
    };
    auto [reply, heard] = co_await rt::join(ask(), hear());
    (void)heard;
    // No answer within the time limit: the server has not sent the page.
    if (cdp::timed_out(reply)) co_return co_await give_up(*page, false);
    if (!reply) co_return failed(reply.error().message);
    if (auto err = (*reply)["errorText"].get_string(); err && !err->empty()) {
      // (Taken in statements of their own: GCC 12 destroys the temporaries
      // of a co_await expression twice.)
      const std::string* own_id = (*reply)["loaderId"].get_string();
      const std::string own = own_id ? *own_id : std::string();
      const std::string error = *err;
      const bool replaced = co_await taken_over(*page, error, commits, before.requested, own);
      if (replaced) {
        if (!asked_again) {
          asked_again = true;
          continue;
        }
        auto where = co_await query_url(*s_, *page, brief);
        co_await refresh_current_url(*s_);
        co_return failed("another navigation took its place, also when asked again (the page is at " +
                         where.value_or("an address that could not be read") + ")");
      }
      // Another load still at work at the limit: it is stopped, as this
      // navigation's own would be, rather than left to land under the next step.
      if (error == "net::ERR_ABORTED" && left() <= rt::Duration::zero() && load_state(*s_, *page).loading) {
        co_return co_await give_up(*page, false);
      }
      error_text = *err;
    }
    // A navigation within the document has no loader and nothing to wait for.
    if (error_text || !reply->find("loaderId")) break;
    loader = (*reply)["loaderId"].get_string() ? *(*reply)["loaderId"].get_string() : std::string();
    const std::string frame = (*reply)["frameId"].get_string() ? *(*reply)["frameId"].get_string() : page->target_id;
    LoadProgress progress;
    auto guide = [&]() -> rt::awaitable<Journey> {
      Journey j = co_await journey(*page, progress);
      progress.stop = true;
      co_return j;
    };
    auto [followed, how] = co_await rt::join(follow_load(*events, frame, loader, progress), guide());
    (void)followed;
    if (how == Journey::settled && !progress.ended) {
      // When another document came in meanwhile, the one the frame shows
      // now must be this navigation's: the events may have told the load
      // of the other one. (A navigation that brings no document, such as a
      // download, leaves the page as it was.) Once this navigation's own
      // document was in, what the frame shows is that page's doing: asked
      // again, the server would be asked twice for one address.
      if (!progress.own && load_state(*s_, *page).commits != commits) {
        // A loaded page answers within the responsiveness limit; one that
        // does not (a loop begun at its load) is judged below.
        const rt::Duration answer_in = std::max(std::min(left(), s_->unresponsive_after), brief);
        auto tree = co_await page_call(*s_, *page, "Page.getFrameTree", json::Value(), answer_in);
        const json::Value* shown = tree ? &(*tree)["frameTree"]["frame"] : nullptr;
        if (shown && (*shown)["loaderId"].get_string() && *(*shown)["loaderId"].get_string() != loader) {
          if (!asked_again) {
            asked_again = true;
            continue;
          }
          std::string where = (*shown)["url"].get_string() ? *(*shown)["url"].get_string() : std::string();
          co_await refresh_current_url(*s_);
          co_return failed("another navigation took its place, also when asked again (the page is at " + where +
                           ")");
        }
      }
    }
    loaded = how == Journey::settled && progress.own && progress.loaded;
    if (how == Journey::settled) break;
    if (how == Journey::failed) co_return failed(unresponsive_text(*s_, Freed::failed));
    if (how == Journey::browser_silent) co_return failed(browser_silent_text());
    if (how == Journey::replaced && !replaced_once) {
      replaced_once = true;
      continue;
    }
    if (how == Journey::replaced) co_return failed(unresponsive_text(*s_, Freed::page_replaced));
    // The time limit passed before the page loaded.
    co_return co_await give_up(*page, progress.own);
  }

  // The new document must answer too. Loaded, it has the responsiveness
  // limit to answer, as any loaded page: one held by a script of its own by
  // then (a loop begun once it loaded) has stopped responding. One whose
  // engine is still at work (laying out a large page) has what is left of
  // the time limit; when that is not enough, a page whose load did end and
  // that the engine is still at work on is healthy and busy, not stuck: the
  // navigation did finish, and the page is left as it is. A page that
  // crashes on arrival (a renderer that cannot take it) is told by this
  // question failing, so the crash is this step's, not the next one's.
  if (auto why = ended()) co_return failed(*why);
  page = co_await current_page(*s_);
  if (!page) co_return std::unexpected(page.error());
  Probe answer = co_await probe_page(*s_, *page, std::max(std::min(left(), s_->unresponsive_after), brief));
  bool held = false;
  if (answer == Probe::silent) held = co_await script_holds(*s_, *page);
  if (answer == Probe::silent && !held) answer = co_await probe_page(*s_, *page, std::max(left(), brief));
  if (answer == Probe::silent && !held && loaded) {
    const Silence why = co_await why_silent(*s_, *page);
    if (why == Silence::at_work) answer = Probe::answered;
    if (why == Silence::answered) answer = co_await probe_page(*s_, *page, brief);
  }
  switch (answer) {
    case Probe::answered:
      break;
    case Probe::silent:
      if (held) co_return failed(unresponsive_text(*s_, co_await free_page(*s_, *page, recovered_by)));
      co_return failed(freed_text(co_await free_page(*s_, *page, recovered_by)));
    case Probe::crashed:
    case Probe::gone:
      if (auto why = ended()) co_return failed(*why);
      if (auto why = s_->conn->session_failure(page->session_id)) co_return failed(*why);
      co_return failed("the page was closed before the navigation finished");
  }
  if (error_text) co_return failed(*error_text);
  {
    auto still = co_await current_page(*s_);
    if (!still || still->target_id != page->target_id) {
      co_return failed("the page was closed before the navigation finished");
    }
  }
  set_cached_url(*s_, url);
  co_await refresh_current_url(*s_);
  co_return BrowserResult<void>{};
}

rt::awaitable<BrowserResult<std::string>> ChromiumBackend::screenshot() {
  auto self = shared_from_this();
  auto page = co_await current_page(*s_);
  if (!page) co_return std::unexpected(page.error());
  // A window the browser does not draw gives no frame to capture: the
  // capture would wait the observe's limit for nothing.
  if (auto why = undrawn_text(*s_, *page)) co_return std::unexpected(BrowserError::screenshot_failed(*why));
  // The fastest compression: the same image in about a third of the
  // browser's time, a somewhat larger file.
  json::Value params = object({{"format", "png"}, {"optimizeForSpeed", true}});
  // The capture needs a frame of the page: a script that loops holds it.
  auto capture = page_call(*s_, *page, "Page.captureScreenshot", params, s_->observe_timeout);
  auto [reply, held] = co_await watched(*s_, *page, std::move(capture));
  if (held) co_return std::unexpected(BrowserError::screenshot_failed(*held));
  if (!reply) co_return std::unexpected(BrowserError::screenshot_failed(reply.error().message));
  auto data = (*reply)["data"].get_string();
  if (!data) co_return std::unexpected(BrowserError::screenshot_failed("no image data"));
  co_return base64_decode(*data);
}

rt::awaitable<BrowserResult<std::string>> ChromiumBackend::page_title() {
  auto self = shared_from_this();
  auto page = co_await current_page(*s_);
  if (!page) co_return std::unexpected(page.error());
  // Read beside the tree and the screenshot, it waits behind them.
  auto title = evaluate_in(*s_, *page, "document.title", s_->observe_timeout);
  auto [v, held] = co_await watched(*s_, *page, std::move(title));
  if (held) co_return std::unexpected(BrowserError::platform_internal(*held));
  if (!v) co_return std::unexpected(BrowserError::platform_internal(v.error()));
  if (!v->is_string()) co_return std::unexpected(BrowserError::platform_internal("invalid type: expected a string"));
  co_return *v->get_string();
}

rt::awaitable<BrowserResult<bool>> ChromiumBackend::ready_state() {
  auto self = shared_from_this();
  auto page = co_await current_page(*s_);
  if (!page) co_return std::unexpected(page.error());
  auto v = co_await evaluate_in(*s_, *page, "document.readyState");
  if (!v) co_return std::unexpected(BrowserError::platform_internal(v.error()));
  auto text = v->get_string();
  co_return text && *text == "complete";
}

rt::awaitable<BrowserResult<bool>> ChromiumBackend::wait_for(WaitCondition condition, std::uint64_t timeout_ms) {
  auto self = shared_from_this();
  const rt::TimePoint deadline = saturating_deadline(timeout_ms);
  // url_changed compares with the address the backend last knew.
  const std::string baseline = current_url().value_or("");
  // Each command may take only what is left of the wait: a page that cannot
  // answer (a script that never yields, a tree too large to read in time)
  // leaves its command behind at the deadline, and no further one is sent.
  auto left = [&] { return std::max<rt::Duration>(deadline - std::chrono::steady_clock::now(), rt::Duration::zero()); };
  auto gone = [&]() -> std::optional<BrowserError> {
    if (auto why = ended()) return BrowserError::browser_not_available(*why);
    if (auto why = page_failure()) return BrowserError::browser_not_available(*why);
    return std::nullopt;
  };
  StepLoads step;
  for (;;) {
    if (auto e = gone()) {
      // A window that closed itself (once its form was saved) leaves the
      // page that opened it in front: the wait goes on there, also when
      // another caller's step was the one that followed it.
      (void)co_await qel::browser::follow_front(*s_);
      if (!gone()) continue;
      co_return std::unexpected(*e);
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    auto page = co_await current_page(*s_);
    if (!page) co_return std::unexpected(page.error());
    bool met = false;
    if (std::holds_alternative<WaitCondition::PageLoaded>(condition.kind)) {
      // A question a live page answers at once: a page that leaves it for
      // the responsiveness limit, within the wait's time, is freed (one
      // that is loading is waited for, within the wait's time). It is asked
      // only to learn the page's state: left unanswered at the wait's end
      // (a page whose script loops), it is no work of ours that the next
      // step should wait for.
      // A page still loading (a form a click just submitted) is waited
      // for first: until its new document is in, the old one would answer.
      // The wait has its own time for that, however long, and leaves the
      // load alone: the page goes on loading after a wait that ran out.
      if (load_state(*s_, *page).loading) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        co_await rt::sleep_for(std::min<rt::Duration>(std::chrono::milliseconds(50), left()));
        continue;
      }
      auto v = co_await evaluate_in(*s_, *page, "document.readyState", std::nullopt, deadline, &step, true);
      if (!v) {
        if (gone()) continue;
        if (stopped_responding_text(v.error())) co_return std::unexpected(BrowserError::platform_internal(v.error()));
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        co_return std::unexpected(BrowserError::platform_internal(v.error()));
      }
      met = v->get_string() && *v->get_string() == "complete";
    } else if (std::holds_alternative<WaitCondition::UrlChanged>(condition.kind)) {
      // An empty address is a navigation not yet committed, not a change.
      if (auto url = co_await query_url(*s_, *page, left()); url && !url->empty() && *url != baseline) {
        set_cached_url(*s_, *url);
        met = true;
      }
    } else if (auto* named = std::get_if<WaitCondition::ElementWithName>(&condition.kind)) {
      auto texts = co_await accessible_texts(*s_, *page, false, left());
      if (!texts && gone()) continue;
      if (!texts) co_return std::unexpected(BrowserError::platform_internal(texts.error()));
      if (*texts) met = std::find((*texts)->begin(), (*texts)->end(), named->name) != (*texts)->end();
    } else if (auto* wanted = std::get_if<WaitCondition::A11yContainsText>(&condition.kind)) {
      auto texts = co_await accessible_texts(*s_, *page, true, left());
      if (!texts && gone()) continue;
      if (!texts) co_return std::unexpected(BrowserError::platform_internal(texts.error()));
      if (*texts) {
        met = std::any_of((*texts)->begin(), (*texts)->end(),
                          [&](const std::string& t) { return t.find(wanted->text) != std::string::npos; });
      }
    }
    if (met) co_return true;
    if (gone()) continue;
    auto rest = left();
    if (rest <= rt::Duration::zero()) co_return false;
    co_await rt::sleep_for(std::min<rt::Duration>(std::chrono::milliseconds(100), rest));
  }
}

}  // namespace qel::browser
