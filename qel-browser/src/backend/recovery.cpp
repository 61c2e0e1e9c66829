// Pages that stop answering or crash: the probe that tells, the freeing of a
// page that does not answer, and the blank page opened in place of one that
// cannot be used any more.
//
// Why not just wait: a page whose script never yields, or whose renderer is
// busy inside the engine, answers none of the page's commands, and a
// navigation sent into it never commits and holds every later command of the
// tab with it. Without freeing it, every later step would wait for its
// time-out, whatever site it went to.
#include <algorithm>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include <unistd.h>

#include "backend/state.hpp"
#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/process.hpp"

namespace qel::browser {

// The tab's settings told again to a fresh page, in the order they came.
// Best effort: a fresh tab that refuses one fails the step that needs it.
rt::awaitable<void> apply_settings(ChromiumBackend::State& s, const PageHandle& page, std::optional<rt::TimePoint> by) {
  std::optional<json::Value> headers, fetch;
  std::vector<std::pair<std::string, std::string>> scripts;  // id handed out, source
  {
    std::lock_guard lock(s.settings.mu);
    headers = s.settings.extra_headers;
    fetch = s.settings.fetch;
    for (const auto& d : s.settings.scripts) scripts.emplace_back(d.id, d.source);
  }
  const rt::Duration limit = within(by, std::chrono::seconds(5));
  if (headers) {
    (void)co_await s.conn->call("Network.enable", json::Value(), page.session_id, limit);
    (void)co_await s.conn->call("Network.setExtraHTTPHeaders", *headers, page.session_id, limit);
  }
  if (fetch) (void)co_await s.conn->call("Fetch.enable", *fetch, page.session_id, limit);
  for (auto& [id, source] : scripts) {
    json::Value params = object({{"source", std::move(source)}});
    auto reply = co_await s.conn->call("Page.addScriptToEvaluateOnNewDocument", params, page.session_id, limit);
    if (!reply) continue;
    auto page_id = (*reply)["identifier"].get_string();
    if (!page_id) continue;
    std::lock_guard lock(s.settings.mu);
    for (auto& d : s.settings.scripts) {
      if (d.id != id) continue;  // none when it was removed meanwhile
      std::erase_if(d.page_ids, [&](const auto& p) { return p.first == page.target_id; });
      d.page_ids.emplace_back(page.target_id, *page_id);
    }
  }
}

namespace {

// replace_page with replace_mu held.
rt::awaitable<BrowserResult<PageHandle>> replace_locked(ChromiumBackend::State& s, const PageHandle& old,
                                                        std::optional<rt::TimePoint> by) {
  auto close_target = [&](const std::string& target_id) -> rt::awaitable<void> {
    json::Value params = object({{"targetId", target_id}});
    (void)co_await s.conn->call("Target.closeTarget", params, {}, within(by, std::chrono::seconds(5)));
  };
  // The new tab closes every other one, the old one with it: the browser
  // ends a renderer that no tab uses, busy or not. A second try: the new tab
  // may be given a spare renderer that ended with the old one (killed
  // together with it), whose crash then fails the first; not when the
  // browser did not answer the first in time.
  auto fresh = co_await open_page(*s.conn, s.width.load(), s.height.load(), s.watch, by);
  if (!fresh && s.conn->is_open() && !unanswered_opening(fresh.error())) {
    fresh = co_await open_page(*s.conn, s.width.load(), s.height.load(), s.watch, by);
  }
  if (!fresh && unanswered_opening(fresh.error())) {
    // The browser did not answer in time: the old page is no more to blame
    // than any other and stays, as it may answer once the browser does.
    std::lock_guard lock(s.watch->mu);
    s.watch->page_session = old.session_id;
    s.watch->page_target = old.target_id;
    s.watch->load.loader.clear();
  }
  if (!fresh) {
    if (!unanswered_opening(fresh.error())) co_await close_target(old.target_id);
    co_return std::unexpected(fresh.error());
  }
  co_await apply_settings(s, *fresh, by);
  {
    auto guard = co_await s.page_lock.write();
    if (!s.page) {
      // Closed meanwhile: the session's end stays an end.
      guard.unlock();
      co_await close_target(fresh->target_id);
      co_return std::unexpected(BrowserError::page_closed());
    }
    s.page = *fresh;
    s.openers.clear();  // closed with every other tab by open_page
    s.left_behind.clear();
  }
  {
    std::lock_guard lock(s.session_mu);
    s.page_session = fresh->session_id;
  }
  {
    std::unique_lock lock(s.cache_mu);
    s.ax_node_cache.clear();
  }
  set_cached_url(s, "about:blank");
  co_return *fresh;
}

}  // namespace

rt::awaitable<Probe> probe_page(ChromiumBackend::State& s, const PageHandle& page, rt::Duration deadline) {
  json::Value params = object({{"expression", "0"}});
  auto reply = co_await s.conn->probe("Runtime.evaluate", params, page.session_id, deadline);
  if (reply) co_return Probe::answered;
  if (cdp::timed_out(reply)) co_return Probe::silent;
  if (reply.error().message == "the page crashed") co_return Probe::crashed;
  if (!s.conn->is_open() || s.conn->session_failure(page.session_id)) co_return Probe::gone;
  co_return Probe::answered;  // an error of the page's own: it is there
}

rt::awaitable<bool> script_holds(ChromiumBackend::State& s, const PageHandle& page) {
  const rt::Duration brief = std::min<rt::Duration>(s.unresponsive_after, std::chrono::seconds(1));
  auto silent = [](const cdp::Reply& r) { return cdp::timed_out(r); };
  // Twice: the engine at work (a layout, a tree) may answer the figures
  // too, at a moment.
  for (int i = 0; i < 2; ++i) {
    std::vector<cdp::Command> questions;
    questions.push_back({"Runtime.evaluate", object({{"expression", "0"}}), page.session_id, true});
    questions.push_back({"Performance.getMetrics", json::Value(), page.session_id, true});
    auto answers = co_await s.conn->call_batch(std::move(questions), brief);
    if (!silent(answers[0]) || silent(answers[1])) co_return false;
  }
  co_return true;
}

namespace {

// How long each renderer process of the browser has been at work, in
// seconds, by process id, and when it was told; none when the browser did
// not tell within `within`. Where the system tells it, that is the time its
// main thread (the one that runs the page's script and the engine) was
// running or ready to run: a thread at work all the while has been at work
// about all the time, however many others share the processors, and one that
// waits (on a synchronous request, a dialog) almost none; its other threads
// work now and then for anyone (the network, the compositor). Elsewhere it
// is the processor time of the whole process, which a busy machine shares
// out thinly.
struct RendererTimes {
  struct Renderer {
    double busy = 0;
    bool ready_time = false;  // the main thread's time running or ready to run (else processor time)
  };
  std::unordered_map<std::int64_t, Renderer> used;
  rt::TimePoint at{};
};

// The seconds the main thread of process `pid` has been running or waiting
// to run, from the scheduler's figures (nanoseconds).
std::optional<double> main_thread_ready_time(std::int64_t pid) {
  const std::string id = std::to_string(pid);
  std::istringstream figures(rt::read_proc_file("/proc/" + id + "/task/" + id + "/schedstat"));
  unsigned long long running = 0, waiting = 0;
  if (!(figures >> running >> waiting)) return std::nullopt;
  return static_cast<double>(running + waiting) / 1e9;
}

rt::awaitable<std::optional<RendererTimes>> renderer_times(ChromiumBackend::State& s, rt::Duration within) {
  auto reply = co_await s.conn->call("SystemInfo.getProcessInfo", json::Value(), {}, within);
  if (!reply) co_return std::nullopt;
  const json::Array* processes = (*reply)["processInfo"].get_array();
  if (!processes) co_return std::nullopt;
  RendererTimes times;
  times.at = std::chrono::steady_clock::now();
  for (const json::Value& p : *processes) {
    const std::string* type = p["type"].get_string();
    auto id = p["id"].get_i64();
    auto used = p["cpuTime"].get_f64();
    if (!type || *type != "renderer" || !id || !used) continue;
    if (auto ready = main_thread_ready_time(*id)) times.used[*id] = {*ready, true};
    else times.used[*id] = {*used, false};
  }
  co_return times;
}

std::uint64_t dialogs_opened(const ChromiumBackend::State& s) {
  std::lock_guard lock(s.watch->mu);
  return s.watch->dialogs_opened;
}

// The share of the time below which a renderer counts as idle: by its main
// thread's time running or ready to run, one at work all the while has
// nearly all of it and one that waits a few hundredths; by processor time,
// one at work gets many times this share even with dozens of processes
// running on each processor, and one that waits next to none.
constexpr double kAtWorkReady = 0.5;
constexpr double kAtWorkProcessor = 0.02;

rt::awaitable<Silence> tell_why_silent(ChromiumBackend::State& s, const PageHandle& page) {
  const rt::Duration brief = std::min<rt::Duration>(s.unresponsive_after, std::chrono::seconds(1));
  const std::uint64_t dialogs = dialogs_opened(s);
  std::optional<RendererTimes> before;
  // The renderers at work in every turn so far: the page's own is one of
  // them, at work all the while (one at work now and then is no engine at
  // work on a page).
  std::vector<std::int64_t> working;
  int script_runs = 0;  // turns in a row whose figures were told while the evaluation stayed unanswered
  for (int turn = 0; turn < 2;) {
    // The page is asked first: a running script answers its figures at
    // once (the evaluation, sent before, stays unanswered), and the page is
    // then held without waiting longer, when it does so twice in a row
    // (once is no proof: the engine may tell them as it ends its work).
    auto evaluation = s.conn->send("Runtime.evaluate", object({{"expression", "0"}}), page.session_id, true);
    auto figures = s.conn->send("Performance.getMetrics", json::Value(), page.session_id, true);
    if (!before) before = co_await renderer_times(s, brief);
    if (!before) co_return Silence::held;
    const bool figures_told = (co_await figures->wait(brief)).has_value();
    const rt::Duration late = figures_told ? std::chrono::milliseconds(100) : rt::Duration::zero();
    if (co_await evaluation->wait(late)) co_return Silence::answered;
    if (figures_told) {
      if (++script_runs >= 2) co_return Silence::held;
      before.reset();
      continue;
    }
    script_runs = 0;
    ++turn;
    auto after = co_await renderer_times(s, brief);
    if (!after) co_return Silence::held;
    const double wall = std::chrono::duration<double>(after->at - before->at).count();
    std::vector<std::int64_t> still;
    for (const auto& [id, used] : after->used) {
      auto was = before->used.find(id);
      if (was == before->used.end() || was->second.ready_time != used.ready_time) continue;
      const double share = used.ready_time ? kAtWorkReady : kAtWorkProcessor;
      if (used.busy - was->second.busy < share * wall) continue;
      if (turn == 1 || std::find(working.begin(), working.end(), id) != working.end()) still.push_back(id);
    }
    if (still.empty()) co_return Silence::held;
    working = std::move(still);
    before = std::move(after);
  }
  if (dialogs_opened(s) != dialogs) co_return Silence::held;
  co_return Silence::at_work;
}

}  // namespace

rt::awaitable<Silence> why_silent(ChromiumBackend::State& s, const PageHandle& page) {
  const rt::TimePoint asked = std::chrono::steady_clock::now();
  const std::uint64_t answers = s.conn->answers(page.session_id);
  const Silence why = co_await tell_why_silent(s, page);
  std::lock_guard lock(s.at_work_mu);
  if (why != Silence::at_work) {
    if (s.at_work && s.at_work->session_id == page.session_id) s.at_work.reset();
  } else if (!s.at_work || s.at_work->session_id != page.session_id || s.at_work->answers != answers) {
    s.at_work = ChromiumBackend::State::AtWork{page.session_id, asked, answers};
  }
  co_return why;
}

bool at_work_spent(const ChromiumBackend::State& s, const PageHandle& page) {
  const std::uint64_t answers = s.conn->answers(page.session_id);
  std::lock_guard lock(s.at_work_mu);
  return s.at_work && s.at_work->session_id == page.session_id && s.at_work->answers == answers && s.at_work->waited;
}

void note_at_work_waited(ChromiumBackend::State& s, const PageHandle& page) {
  std::lock_guard lock(s.at_work_mu);
  if (!s.at_work || s.at_work->session_id != page.session_id) return;
  if (std::chrono::steady_clock::now() - s.at_work->since >= patience(s)) s.at_work->waited = true;
}

rt::awaitable<BrowserResult<PageHandle>> replace_page(ChromiumBackend::State& s, const PageHandle& page,
                                                      std::optional<rt::TimePoint> by) {
  auto guard = co_await s.replace_mu.lock();
  auto now = co_await current_page(s);
  if (!now) co_return std::unexpected(now.error());
  if (now->target_id != page.target_id) co_return *now;  // replaced by another caller
  co_return co_await replace_locked(s, page, by);
}

// A BrowserError carries text only: the opening's failure ends with the
// connection's own text of a command not answered in time.
bool unanswered_opening(const BrowserError& e) { return e.to_string().ends_with(cdp::kTimedOut); }

rt::awaitable<Freed> free_page(ChromiumBackend::State& s, const PageHandle& page, std::optional<rt::TimePoint> by) {
  if (!by) by = std::chrono::steady_clock::now() + s.unresponsive_after + kRecoveryGrace;
  auto guard = co_await s.replace_mu.lock();
  {
    auto now = co_await current_page(s);
    if (!now || now->target_id != page.target_id) co_return Freed::none;
  }
  // A script that never yields is stopped at its next instruction (in a few
  // milliseconds), and the page is itself again; the engine's own work
  // (a layout, an accessibility tree) cannot be stopped that way. The page
  // then has what any live page has to answer (on a busy machine a stopped
  // script's page may need more than a moment to come back).
  const rt::Duration brief = std::min<rt::Duration>(s.unresponsive_after, std::chrono::seconds(1));
  (void)co_await s.conn->call("Runtime.terminateExecution", json::Value(), page.session_id, within(by, brief));
  switch (co_await probe_page(s, page, within(by, s.unresponsive_after))) {
    case Probe::answered:
      co_return Freed::script_stopped;
    case Probe::gone:
      if (!s.conn->is_open()) co_return Freed::failed;
      break;
    case Probe::silent:
    case Probe::crashed:
      break;
  }
  auto fresh = co_await replace_locked(s, page, by);
  if (fresh) co_return Freed::page_replaced;
  co_return unanswered_opening(fresh.error()) ? Freed::browser_silent : Freed::failed;
}

rt::awaitable<std::optional<std::string>> watch_read(ChromiumBackend::State& s, const PageHandle& page,
                                                    const rt::Event& done) {
  const rt::Duration brief = std::min<rt::Duration>(s.unresponsive_after, std::chrono::seconds(1));
  auto finished = [&](rt::Duration within) -> rt::awaitable<bool> {
    (void)co_await rt::with_timeout(done.wait(), within);
    co_return done.is_set();
  };
  if (co_await finished(brief)) co_return std::nullopt;
  std::optional<rt::TimePoint> held_since;  // when the unanswered question of a running script was asked
  for (;;) {
    const rt::TimePoint asked = std::chrono::steady_clock::now();
    std::vector<cdp::Command> questions;
    questions.push_back({"Runtime.evaluate", object({{"expression", "0"}}), page.session_id, true});
    questions.push_back({"Performance.getMetrics", json::Value(), page.session_id, true});
    auto answers = co_await s.conn->call_batch(std::move(questions), brief);
    if (done.is_set()) co_return std::nullopt;
    auto silent = [](const cdp::Reply& r) { return cdp::timed_out(r); };
    if (s.conn->session_failure(page.session_id) || !s.conn->is_open()) co_return std::nullopt;  // the read tells
    // A page that is loading runs its load scripts: that is no hold.
    if (silent(answers[0]) && !silent(answers[1]) && !load_state(s, page).loading) {
      if (!held_since) held_since = asked;
      if (std::chrono::steady_clock::now() - *held_since >= s.unresponsive_after) {
        co_return unresponsive_text(s, co_await free_page(s, page));
      }
    } else {
      held_since.reset();  // the page answers, or the engine works on the read
    }
    if (co_await finished(std::chrono::milliseconds(200))) co_return std::nullopt;
  }
}

constexpr std::string_view kStopped = "the page stopped responding";
constexpr std::string_view kNotLoaded = "the page did not finish loading";
constexpr std::string_view kBusy = "the page is still at work";

bool stopped_responding(const cdp::Reply& reply) { return !reply && stopped_responding_text(reply.error().message); }

bool stopped_responding_text(std::string_view text) {
  return text.starts_with(kStopped) || text.starts_with(kNotLoaded) || text.starts_with(kBrowserSilent) ||
         text.starts_with(kBusy);
}

namespace {

// What was done to free the page, as the tail of the error that reports it.
std::string_view freed_suffix(Freed freed) {
  switch (freed) {
    case Freed::none:
      break;
    case Freed::script_stopped:
      return "; its script was stopped";
    case Freed::page_replaced:
      return "; it was closed and a blank page opened in its place";
    case Freed::failed:
      return "; no page could be opened in its place";
    case Freed::browser_silent:
      break;  // told by browser_silent_text alone
  }
  return "";
}

std::string silent_text(rt::Duration limit, std::string_view whose, std::string_view then) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return std::string(kBrowserSilent) + " within " + std::to_string(ms) + " ms (" + std::string(whose) + "); " +
         std::string(then);
}

constexpr std::string_view kNoPageInPlace = "no page could be opened in place of the page";

}  // namespace

std::string unresponsive_text(const ChromiumBackend::State& s, Freed freed) {
  // A browser that did not answer is no page that stopped responding.
  if (freed == Freed::browser_silent) return silent_text(s.unresponsive_after, kUnresponsiveVariable, kNoPageInPlace);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.unresponsive_after).count();
  std::string text = std::string(kStopped) + " (no answer within " + std::to_string(ms) + " ms, " +
                     kUnresponsiveVariable + ")";
  text += freed_suffix(freed);
  return text;
}

std::string unanswered_text(const ChromiumBackend::State& s) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.unresponsive_after).count();
  return "the page left the command unanswered for " + std::to_string(ms) + " ms (" + kUnresponsiveVariable +
         ") while it answered others; it was left as it is";
}

std::string browser_silent_text() {
  return silent_text(kNavigateTimeout, "the navigation's time limit", kNoPageInPlace);
}

std::string load_unheard(ChromiumBackend::State& s, const PageHandle& page) {
  // Sent as a probe: given up unanswered, it is no work of the page's that a
  // later step should wait for.
  (void)s.conn->send("Page.stopLoading", json::Value(), page.session_id, true);
  return silent_text(kNavigateTimeout, "the navigation's time limit",
                     "the page's loading could not be stopped, and is stopped once the browser answers");
}

std::string closing_silent_text(const ChromiumBackend::State& s) {
  return silent_text(s.unresponsive_after, kUnresponsiveVariable,
                     "the page was not closed, and a later step closes it once the browser answers");
}

std::string crashed_under_text() {
  return "the page crashed; it was closed, and the next steps act on the page under it";
}

std::string front_silent_text(const ChromiumBackend::State& s) {
  return silent_text(s.unresponsive_after, kUnresponsiveVariable,
                     "the tab or window the page opened is taken in by a later step once it answers");
}

std::string busy_text(const ChromiumBackend::State& s) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::max(kLeftBehindWait, s.observe_timeout)).count();
  return "the page is still at work on an earlier read that ran out of time (no answer of it within " +
         std::to_string(ms) + " ms); it was left as it is";
}

std::string at_work_text(const ChromiumBackend::State& s) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::max(kLeftBehindWait, s.observe_timeout)).count();
  return std::string(kBusy) + " on its own content (the browser's engine stayed busy with it " + std::to_string(ms) +
         " ms longer while no script of the page ran); it was left as it is";
}

std::string not_loaded_text(Freed freed) {
  if (freed == Freed::browser_silent) return browser_silent_text();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(kNavigateTimeout).count();
  std::string text = std::string(kNotLoaded) + " within " + std::to_string(ms) + " ms (the navigation's time limit)";
  text += freed_suffix(freed);
  return text;
}

std::string load_stopped_text(bool page_kept) {
  std::string text = not_loaded_text(Freed::none) + "; its loading was stopped";
  if (page_kept) text += ", and the page it was to replace is still shown";
  return text;
}

std::string too_large_text(const ChromiumBackend::State& s) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.observe_timeout).count();
  return "the page is too large to read within " + std::to_string(ms) + " ms (" + kObserveTimeoutVariable + ")";
}

std::optional<std::string> ChromiumBackend::page_failure() const {
  {
    std::lock_guard lock(s_->watch->mu);
    if (s_->watch->closing) return std::nullopt;
  }
  std::string session;
  {
    std::lock_guard lock(s_->session_mu);
    session = s_->page_session;
  }
  if (!s_->conn->is_open()) return std::nullopt;  // the browser's end, not the page's
  return s_->conn->session_failure(session);
}

rt::awaitable<BrowserResult<bool>> ChromiumBackend::reopen_page() {
  auto self = shared_from_this();
  auto page = co_await current_page(*s_);
  if (!page) co_return std::unexpected(page.error());
  // A blank page in its place would close every other tab: a tab the page
  // opened is closed instead, and the page that opened it, with what was
  // done there, is the page again.
  auto back = co_await back_to_opener(*s_, *page);
  if (!back) co_return std::unexpected(back.error());
  if (*back) co_return true;
  auto fresh = co_await replace_page(*s_, *page);
  if (!fresh) co_return std::unexpected(fresh.error());
  co_return false;
}

}  // namespace qel::browser
