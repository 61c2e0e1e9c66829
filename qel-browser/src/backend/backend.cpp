// The backend's life: launch, the shared helpers of its operations, close.
#include <signal.h>

#include <algorithm>
#include <mutex>

#include <cstdlib>

#include "backend/state.hpp"
#include "qel/base/env.hpp"
#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/text.hpp"

namespace qel::browser {

json::Value object(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.insert_or_assign(k, v);
  return json::Value(std::move(o));
}

ChromiumBackend::ChromiumBackend(std::unique_ptr<State> state) : s_(std::move(state)) {}

ChromiumBackend::~ChromiumBackend() {
  // Not closed: end the browser in the background (politely, then by force),
  // or at once when no task can be started.
  if (!s_->process) return;
  auto end = [](std::unique_ptr<chromium::Process> p) -> rt::awaitable<void> { co_await p->shutdown(); };
  auto task = end(std::move(s_->process));
  (void)rt::spawn_detached(std::move(task));
}

rt::awaitable<BrowserResult<PageHandle>> current_page(ChromiumBackend::State& s) {
  auto guard = co_await s.page_lock.read();
  if (!s.page) co_return std::unexpected(BrowserError::page_closed());
  co_return *s.page;
}

BrowserResult<CachedElement> backend_node_for(const ChromiumBackend::State& s, const std::string& element_id) {
  std::shared_lock lock(s.cache_mu);
  auto it = s.ax_node_cache.find(element_id);
  if (it == s.ax_node_cache.end()) {
    return std::unexpected(BrowserError::element_not_found(
        "No cached BackendNodeId for '" + element_id + "'. Call get_accessibility_tree() first."));
  }
  return CachedElement{it->second, s.cache_session, s.cache_loader};
}

void cache_elements(ChromiumBackend::State& s, const PageHandle& page, std::string loader,
                    std::unordered_map<std::string, BackendNodeId> cache) {
  std::unique_lock lock(s.cache_mu);
  s.ax_node_cache.swap(cache);
  s.cache_session = page.session_id;
  s.cache_loader = std::move(loader);
}

rt::awaitable<std::optional<BrowserError>> element_left(ChromiumBackend::State& s, const PageHandle& page,
                                                        const std::string& element_id, const CachedElement& element,
                                                        StepLoads& step) {
  auto left = [&] {
    return BrowserError::element_not_found("'" + element_id +
                                           "' is of a page that was left; observe again for the elements of the page "
                                           "shown now");
  };
  // A page replaced since (one that crashed or stopped responding) is left too.
  if (element.session != page.session_id) co_return left();
  // So is one whose events told of another document since: told without
  // asking the page, which may be at work on a read of ours that ran out of
  // time (an observe of the page that came in) and answer only after it.
  if (const LoadState load = load_state(s, page); !load.loader.empty() && load.loader != element.loader) {
    co_return left();
  }
  auto now = co_await document_of(s, page, step);
  if (!now) co_return BrowserError::input_injection_failed(now.error());
  if (now->loader != element.loader) co_return left();
  co_return std::nullopt;
}

rt::awaitable<std::optional<BrowserError>> element_removed(ChromiumBackend::State& s, const PageHandle& page,
                                                           const std::string& element_id,
                                                           const CachedElement& element, StepLoads& step) {
  auto removed = [&] {
    return BrowserError::element_not_found("'" + element_id +
                                           "' is no longer on the page (the page removed it since its observe); "
                                           "observe again for the elements of the page shown now");
  };
  auto over = [&] { return !s.conn->is_open() || s.conn->session_failure(page.session_id).has_value(); };
  // A node the page let go of altogether is found no more.
  json::Value params = object({{"backendNodeId", element.node}, {"objectGroup", "qel-removed"}});
  auto resolved = co_await page_call(s, page, "DOM.resolveNode", params, std::nullopt, std::nullopt, &step);
  if (!resolved) {
    if (over() || stopped_responding(resolved)) co_return std::nullopt;
    co_return removed();
  }
  const std::string* object_id = (*resolved)["object"]["objectId"].get_string();
  if (!object_id) co_return std::nullopt;
  params = object({{"objectId", *object_id},
                   {"functionDeclaration", "function () { return this.isConnected; }"},
                   {"returnByValue", true}});
  auto connected = co_await page_call(s, page, "Runtime.callFunctionOn", params, std::nullopt, std::nullopt, &step);
  params = object({{"objectGroup", "qel-removed"}});
  (void)co_await page_call(s, page, "Runtime.releaseObjectGroup", params, std::nullopt, std::nullopt, &step);
  if (connected && (*connected)["result"]["value"].get_bool() == std::optional<bool>(false)) co_return removed();
  co_return std::nullopt;
}

void set_cached_url(ChromiumBackend::State& s, std::string url) {
  std::unique_lock lock(s.url_mu);
  s.url = std::move(url);
}

rt::awaitable<std::expected<json::Value, std::string>> evaluate_in(ChromiumBackend::State& s, const PageHandle& page,
                                                                   std::string expression,
                                                                   std::optional<rt::Duration> timeout,
                                                                   std::optional<rt::TimePoint> cap,
                                                                   StepLoads* step, bool probe) {
  json::Value params = object({{"expression", std::move(expression)}, {"returnByValue", true}, {"awaitPromise", true}});
  auto reply = co_await page_call(s, page, "Runtime.evaluate", params, timeout, cap, step, probe);
  if (!reply) co_return std::unexpected(reply.error().message);
  if (auto ex = reply->find("exceptionDetails")) {
    // The page threw: its own description ("Uncaught SecurityError: ..."),
    // else the short text.
    std::string text;
    if (auto e = ex->find("exception")) {
      if (auto d = e->find("description"); d && d->is_string()) text = *d->get_string();
      else if (auto v = e->find("value"); v && v->is_string()) text = *v->get_string();
    }
    if (text.empty()) {
      if (auto t = ex->find("text"); t && t->is_string()) text = *t->get_string();
    }
    // A description carries the stack after its first line.
    if (auto nl = text.find('\n'); nl != std::string::npos) text.erase(nl);
    if (text.empty()) text = "the page threw an exception";
    co_return std::unexpected(text);
  }
  const json::Value* result = reply->find("result");
  if (!result) co_return json::Value();
  if (auto v = result->find("value")) co_return *v;
  co_return json::Value();  // undefined and other values without a JSON form
}

rt::awaitable<std::optional<std::string>> query_url(ChromiumBackend::State& s, const PageHandle& page,
                                                   rt::Duration timeout) {
  json::Value params = object({{"targetId", page.target_id}});
  auto reply = co_await s.conn->call("Target.getTargetInfo", params, {}, timeout);
  if (!reply) co_return std::nullopt;
  const json::Value& info = (*reply)["targetInfo"];
  if (auto u = info.find("url"); u && u->is_string()) co_return *u->get_string();
  co_return std::nullopt;
}

rt::awaitable<void> refresh_current_url(ChromiumBackend::State& s) {
  auto page = co_await current_page(s);
  if (!page) co_return;
  if (auto url = co_await query_url(s, *page)) set_cached_url(s, std::move(*url));
}

BrowserResult<std::string> ChromiumBackend::current_url() const {
  std::shared_lock lock(s_->url_mu);
  return s_->url;
}

std::pair<std::uint32_t, std::uint32_t> ChromiumBackend::viewport() const { return {s_->width.load(), s_->height.load()}; }

void ChromiumBackend::set_call_timing(bool on) { s_->conn->set_timing(on); }

std::vector<std::tuple<std::string, double, double>> ChromiumBackend::take_call_timings() {
  auto timings = s_->conn->take_timings();
  std::vector<std::tuple<std::string, double, double>> out;
  if (timings.empty()) return out;
  rt::TimePoint zero = timings.front().sent;
  for (const auto& t : timings) zero = std::min(zero, t.sent);
  auto ms = [&](rt::TimePoint p) { return std::chrono::duration<double, std::milli>(p - zero).count(); };
  for (auto& t : timings) out.emplace_back(std::move(t.method), ms(t.sent), ms(t.answered));
  return out;
}

pid_t ChromiumBackend::browser_pid() const { return s_->pid.load(); }
std::string ChromiumBackend::profile_folder() const { return s_->profile; }

rt::awaitable<BrowserResult<json::Value>> ChromiumBackend::evaluate(std::string expression) {
  auto self = shared_from_this();
  auto page = co_await current_page(*s_);
  if (!page) co_return std::unexpected(page.error());
  // The caller's own expression may await a promise: it gets the long time.
  auto v = co_await evaluate_in(*s_, *page, std::move(expression), std::chrono::seconds(30));
  if (!v) co_return std::unexpected(BrowserError::platform_internal(v.error()));
  co_return std::move(*v);
}

rt::awaitable<BrowserResult<std::string>> ChromiumBackend::live_url() {
  auto self = shared_from_this();
  auto page = co_await current_page(*s_);
  if (!page) co_return std::unexpected(page.error());
  auto url = co_await query_url(*s_, *page);
  if (!url) co_return std::unexpected(BrowserError::platform_internal("Page url not found"));
  set_cached_url(*s_, *url);
  co_return *url;
}

PageDialogs ChromiumBackend::take_dialogs() {
  std::lock_guard lock(s_->watch->mu);
  return std::exchange(s_->watch->dialogs, {});
}

std::optional<std::string> ChromiumBackend::ended() const {
  {
    std::lock_guard lock(s_->watch->mu);
    if (s_->watch->closing) return std::nullopt;
    if (s_->watch->failure) return s_->watch->failure;
  }
  if (!s_->conn->is_open()) return "the browser has ended";
  return std::nullopt;
}

rt::awaitable<BrowserResult<void>> ChromiumBackend::close() {
  auto self = shared_from_this();
  {
    std::lock_guard lock(s_->watch->mu);
    s_->watch->closing = true;
  }
  {
    auto guard = co_await s_->page_lock.write();
    if (auto page = std::exchange(s_->page, std::nullopt)) {
      json::Value params = object({{"targetId", page->target_id}});
      auto closed = co_await s_->conn->call("Target.closeTarget", params, {},
                                            std::chrono::seconds(5));
      (void)closed;  // the browser ends below either way
    }
  }
  {
    auto guard = co_await s_->browser_lock.write();
    if (auto process = std::move(s_->process)) {
      co_await process->shutdown();
      s_->pid.store(-1);
    }
  }
  co_return BrowserResult<void>{};
}

namespace {

// One loading event of a page's main frame (`params` of the event).
void follow_loading_of(LoadState& load, bool started, bool stopped, bool within, const json::Value& params) {
  if (started) {
    if (!load.loading) load.committed = false;
    load.loading = true;
    load.since = std::chrono::steady_clock::now();
    load.held = 0;
    ++load.begun;
  } else if (stopped) {
    load.loading = false;
    load.settled = std::max(load.settled, load.handed);
  } else if (within) {
    // The load just begun only changed the address within the document
    // (history.pushState, a new fragment): the document is the same.
    if (load.begun > 0) --load.begun;
  } else {
    ++load.begun;  // a new document
    ++load.commits;
    load.committed = true;
    load.bare = false;
    load.held = 0;
    load.under_way = false;
    load.empty = false;
    load.written = false;
    const json::Value& loader = params["frame"]["loaderId"];
    load.loader = loader.get_string() ? *loader.get_string() : std::string();
  }
}

// The loading that events of `session_id` about the main frame `frame`
// tell: the current page's or the incoming page's; none for another frame.
// With watch.mu held.
LoadState* load_of(PageWatch& watch, const std::string& session_id, const std::string& frame) {
  if (session_id == watch.page_session && frame == watch.page_target) return &watch.load;
  if (!watch.incoming_session.empty() && session_id == watch.incoming_session && frame == watch.incoming_target) {
    return &watch.incoming_load;
  }
  return nullptr;
}

}  // namespace

std::optional<std::uint64_t> follow_loading(PageWatch& watch, std::string_view method, const std::string& session_id,
                                            const json::Value& params) {
  if (method == "Runtime.bindingCalled") {
    const std::string* name = params["name"].get_string();
    const std::string* payload = params["payload"].get_string();
    if (!name || !payload) return std::nullopt;
    std::lock_guard lock(watch.mu);
    if (*name == kReleaseBinding) {
      if (session_id == watch.page_session) watch.released = *payload;
    } else if (*name == kReceivedBinding) {
      if (watch.received.size() >= kReceivedKept) watch.received.erase(watch.received.begin());
      watch.received.push_back(*payload);
    } else if (*name == kHeldBinding) {
      if (watch.held.size() >= kReceivedKept) watch.held.erase(watch.held.begin());
      watch.held.push_back(*payload);
    }
    return std::nullopt;
  }
  if (method == "Page.frameStartedNavigating") {
    // Told by the browser as a navigation begins, and, for one under way,
    // as the events of its tab begin to be followed: a bare tab's load
    // whose start came before that is under way.
    const std::string* frame = params["frameId"].get_string();
    const std::string* kind = params["navigationType"].get_string();
    if (!frame || (kind && (*kind == "sameDocument" || *kind == "historySameDocument"))) return std::nullopt;
    std::lock_guard lock(watch.mu);
    if (LoadState* load = load_of(watch, session_id, *frame); load && load->bare) {
      load->under_way = true;
      load->loading = true;
      load->held = 0;
    }
    return std::nullopt;
  }
  if (method == "Page.documentOpened") {
    // Its opener (or its own script) opened the document for writing: the
    // browser draws it and passes it input from then on.
    const std::string* frame = params["frame"]["id"].get_string();
    if (!frame) return std::nullopt;
    std::lock_guard lock(watch.mu);
    if (LoadState* load = load_of(watch, session_id, *frame)) load->written = true;
    return std::nullopt;
  }
  const bool started = method == "Page.frameStartedLoading";
  const bool stopped = method == "Page.frameStoppedLoading";
  const bool committed = method == "Page.frameNavigated";
  const bool within = method == "Page.navigatedWithinDocument";
  // Told when the page asks for a navigation (not one within its document);
  // one into another tab or window leaves this page as it is.
  const bool requested = method == "Page.frameRequestedNavigation" && params["disposition"].get_string() &&
                         *params["disposition"].get_string() == "currentTab";
  // The page has handed what it asked for on to the browser (see LoadState).
  const bool handed = method == "Page.frameClearedScheduledNavigation";
  if (!started && !stopped && !committed && !within && !requested && !handed) return std::nullopt;
  const json::Value& id = committed ? params["frame"]["id"] : params["frameId"];
  if (!id.get_string()) return std::nullopt;
  std::lock_guard lock(watch.mu);
  if (requested || handed) {
    if (session_id == watch.page_session && *id.get_string() == watch.page_target) {
      if (requested) {
        ++watch.load.requested;
        watch.load.commits_when_requested = watch.load.commits;
      } else {
        watch.load.handed = watch.load.requested;
      }
    }
    return std::nullopt;
  }
  LoadState* load = load_of(watch, session_id, *id.get_string());
  if (!load) return std::nullopt;
  // A bare tab's load that ends with no document of its own most likely
  // became a download (the download is told just after): it stays loading,
  // so that no step acts on a tab the browser is about to close.
  if (stopped && load->bare && load->loading) {
    load->held = ++watch.holds;
    return load->held;
  }
  if (started && load->bare) load->under_way = true;
  follow_loading_of(*load, started, stopped, within, params);
  return std::nullopt;
}

rt::awaitable<void> release_hold(std::shared_ptr<PageWatch> watch, std::uint64_t held, rt::Duration after) {
  co_await rt::sleep_for(after);
  std::lock_guard lock(watch->mu);
  for (LoadState* load : {&watch->load, &watch->incoming_load}) {
    if (load->held != held) continue;
    load->held = 0;
    load->loading = false;
    load->bare = false;
    load->under_way = false;
    load->empty = true;
  }
}

void follow_targets(PageWatch& watch, std::string_view method, const std::string& session_id,
                    const json::Value& params) {
  if (method == "Page.windowOpen") {
    std::lock_guard lock(watch.mu);
    if (session_id != watch.page_session) return;
    const json::Value& url = params["url"];
    watch.window_url = url.get_string() ? *url.get_string() : std::string();
  } else if (method == "Target.targetCreated") {
    const json::Value& info = params["targetInfo"];
    const auto* type = info["type"].get_string();
    const auto* id = info["targetId"].get_string();
    const auto* opener = info["openerId"].get_string();
    // Only pages that a page opened: the tabs we open have no opener.
    if (!type || *type != "page" || !id || !opener || opener->empty()) return;
    std::lock_guard lock(watch.mu);
    std::string url;
    if (*opener == watch.page_target) url = std::exchange(watch.window_url, {});
    watch.opened.push_back({*id, *opener, std::move(url)});
  } else if (method == "Target.targetCrashed") {
    if (const auto* id = params["targetId"].get_string()) {
      std::lock_guard lock(watch.mu);
      watch.crashed_target = *id;
    }
  } else if (method == "Target.targetDestroyed") {
    const auto* id = params["targetId"].get_string();
    if (!id) return;
    std::lock_guard lock(watch.mu);
    std::erase_if(watch.opened, [&](const PageWatch::Opened& o) { return o.target_id == *id; });
    if (*id == watch.page_target && !watch.closing) watch.front_closed = true;
  }
}

namespace {

// Answers what the page asks while no one else listens: dialogs (a dialog
// left open blocks the page's scripts, and with them every command that
// needs them), requests that may carry a stored session's headers, and the
// connection's end. It ends with the page's session (a page replaced, a
// crash) or with the connection.
rt::awaitable<void> watch_page(std::shared_ptr<cdp::Connection> conn, std::string session_id,
                               std::shared_ptr<PageWatch> watch, std::unique_ptr<cdp::EventWaiter> events) {
  while (auto e = co_await events->next()) {
    if (e->method == "Page.javascriptDialogOpening") {
      PageDialog dialog;
      if (auto t = e->params["type"].get_string()) dialog.kind = *t;
      if (auto m = e->params["message"].get_string()) {
        dialog.message = std::string(text::truncate_to_boundary(*m, kDialogMessageBytes));
        if (dialog.message.size() < m->size()) dialog.message += "\u2026";
      }
      // Leaving the page is what was asked for; anything else the page asks
      // is declined, as a user who closes the box would. It is noted before
      // it is answered: the command that opened it ends only after the
      // answer, and its step then finds it. A page replaced meanwhile is
      // closed: what it still asks is answered, and not reported.
      json::Value params = object({{"accept", dialog.kind == "beforeunload"}});
      {
        std::lock_guard lock(watch->mu);
        if (watch->page_session == session_id || watch->incoming_session == session_id) {
          ++watch->dialogs_opened;
          auto& noted = watch->dialogs;
          if (noted.listed.size() < kDialogsListed) noted.listed.push_back(std::move(dialog));
          else ++noted.not_listed;
        }
      }
      (void)co_await conn->call("Page.handleJavaScriptDialog", params, session_id, std::chrono::seconds(5));
    } else if (e->method == "Fetch.requestPaused") {
      const json::Value& request = e->params["request"];
      std::string url = request["url"].get_string() ? *request["url"].get_string() : std::string();
      json::Value params = object({{"requestId", e->params["requestId"]}});
      {
        std::lock_guard lock(watch->mu);
        if (!watch->scoped_headers.empty() && watch->header_scope.contains(url)) {
          // The request's own headers, with the stored ones in place of any
          // of the same name.
          json::Array headers;
          auto stored = [&](std::string_view name) {
            for (const auto& [n, v] : watch->scoped_headers) {
              if (text::to_lower(n) == text::to_lower(name)) return true;
            }
            return false;
          };
          if (const json::Object* own = request["headers"].get_object()) {
            for (const auto& [name, value] : *own) {
              if (stored(name) || !value.is_string()) continue;
              headers.push_back(object({{"name", name}, {"value", value}}));
            }
          }
          for (const auto& [n, v] : watch->scoped_headers) headers.push_back(object({{"name", n}, {"value", v}}));
          params.set("headers", json::Value(std::move(headers)));
        }
      }
      (void)co_await conn->call("Fetch.continueRequest", params, session_id, std::chrono::seconds(5));
    }
  }
  if (conn->is_open()) co_return;  // only this page's session ended
  std::lock_guard lock(watch->mu);
  if (!watch->failure) watch->failure = "the browser has ended";
}

// A window with no room shows nothing, and every observe of it would fail.
std::optional<BrowserError> window_size_refused(std::uint32_t width, std::uint32_t height) {
  auto side_ok = [](std::uint32_t v) { return v >= kMinWindowSide && v <= kMaxWindowSide; };
  if (side_ok(width) && side_ok(height)) return std::nullopt;
  auto n = [](std::uint32_t v) { return std::to_string(v); };
  return BrowserError::browser_not_available("Config error: window size " + n(width) + "x" + n(height) +
                                             " is outside " + n(kMinWindowSide) + "x" + n(kMinWindowSide) + " to " +
                                             n(kMaxWindowSide) + "x" + n(kMaxWindowSide));
}

}  // namespace

rt::awaitable<BrowserResult<PageHandle>> attach_page(cdp::Connection& conn, std::string target_id,
                                                     std::uint32_t width, std::uint32_t height,
                                                     const std::shared_ptr<PageWatch>& watch, bool opened,
                                                     std::uint64_t* begun, std::optional<rt::TimePoint> by,
                                                     std::optional<rt::TimePoint> slow_by) {
  auto fail = [](const std::string& why) { return std::unexpected(BrowserError::browser_not_available("Failed to create page: " + why)); };
  const rt::Duration most = std::chrono::seconds(30);
  PageHandle page{std::move(target_id), {}};
  // A reply by `by`; past it, while the browser answers a question of its
  // own, by `slow_by`: a page still at work (its load script) answers once
  // it is done, a stopped browser never.
  auto answer = [&](cdp::PendingCall& asked) -> rt::awaitable<cdp::Reply> {
    std::optional<rt::TimePoint> until = by;
    for (;;) {
      if (auto reply = co_await asked.wait(within(until, most))) co_return std::move(*reply);
      if (!slow_by || std::chrono::steady_clock::now() >= *slow_by) break;
      {
        // A renderer that ended before its session was set up answers nothing.
        std::lock_guard lock(watch->mu);
        if (watch->crashed_target == page.target_id) co_return std::unexpected(cdp::CdpError{"the page crashed"});
      }
      auto alive = co_await conn.probe("Browser.getVersion", json::Value(), {}, std::chrono::seconds(1));
      if (cdp::timed_out(alive)) break;
      until = std::min<rt::TimePoint>(std::chrono::steady_clock::now() + std::chrono::seconds(1), *slow_by);
    }
    co_return std::unexpected(cdp::CdpError::timeout());
  };
  json::Value attach = object({{"targetId", page.target_id}, {"flatten", true}});
  auto attached = co_await answer(*conn.send("Target.attachToTarget", attach));
  if (!attached) co_return fail(attached.error().message);
  const json::Value* sid = attached->find("sessionId");
  if (!sid || !sid->is_string()) co_return fail("no session id");
  page.session_id = *sid->get_string();
  {
    // The page attached last is the one that counts: from now on only its
    // dialogs are noted. Those noted before stay for the step that is
    // running, which met them. A page another page opened may be loading
    // already, its load begun before its events could be followed.
    std::lock_guard lock(watch->mu);
    if (opened) {
      watch->incoming_session = page.session_id;
      watch->incoming_target = page.target_id;
      // Counted on from the current page's loads: a step that compares
      // counts sees another document.
      watch->incoming_load = watch->load;
      watch->incoming_load.loading = true;
      watch->incoming_load.since = std::chrono::steady_clock::now();
      watch->incoming_load.committed = false;
      watch->incoming_load.loader.clear();  // its own documents are told by its events
      // No document of its own yet, as far as its events tell (take_in asks it).
      watch->incoming_load.bare = true;
      watch->incoming_load.held = 0;
      watch->incoming_load.under_way = false;
      watch->incoming_load.empty = false;
      watch->incoming_load.written = false;
      ++watch->incoming_load.begun;
    } else {
      watch->page_session = page.session_id;
      watch->page_target = page.target_id;
      watch->front_closed = false;
      watch->load.loading = false;
      watch->load.bare = false;
      watch->load.held = 0;
      watch->load.under_way = false;
      watch->load.empty = false;
      watch->load.written = false;
      watch->load.loader.clear();  // the document shown is not known until its events tell it
      if (begun) *begun = watch->load.begun;
    }
  }
  // Listening starts before the page can open its first dialog.
  auto events = conn.wait_events(page.session_id, {"Page.javascriptDialogOpening", "Fetch.requestPaused"});
  if (!rt::spawn_detached(watch_page(conn.shared_from_this(), page.session_id, watch, std::move(events)))) {
    co_return fail("cannot watch the page");
  }

  // The page's viewport is the window's size, so that what a script sees
  // (screenshots, element boxes, the scroll point) matches the launch size.
  std::vector<cdp::Command> setup;
  setup.push_back({"Page.enable", json::Value(), page.session_id});
  // Its crash is then told at once (Inspector.targetCrashed).
  setup.push_back({"Inspector.enable", json::Value(), page.session_id});
  // With the DOM agent on, the box models of a snapshot are answered faster
  // (browser_bench, 1,000 elements: the snapshot takes 10 to 30 % less).
  setup.push_back({"DOM.enable", json::Value(), page.session_id});
  setup.push_back({"Emulation.setDeviceMetricsOverride",
                   object({{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}}),
                   page.session_id});
  if (!slow_by) {
    for (auto& r : co_await conn.call_batch(std::move(setup), within(by, most))) {
      if (!r) co_return fail(r.error().message);
    }
  } else {
    std::vector<std::unique_ptr<cdp::PendingCall>> asked;
    for (auto& c : setup) asked.push_back(conn.send(std::move(c.method), std::move(c.params), c.session_id));
    for (auto& a : asked) {
      auto r = co_await answer(*a);
      if (!r) co_return fail(r.error().message);
    }
  }
  if (opened) {
    // Attached: its events are the ones that count from now on.
    std::lock_guard lock(watch->mu);
    if (watch->incoming_session == page.session_id) {
      watch->page_session = std::exchange(watch->incoming_session, {});
      watch->page_target = std::exchange(watch->incoming_target, {});
      watch->load = watch->incoming_load;
      watch->front_closed = false;
    }
    if (begun) *begun = watch->load.begun;
  }
  co_return page;
}

namespace {

// Waits for the reply to a tab opening that its caller gave up on, and
// closes the tab it made.
rt::awaitable<void> close_when_made(std::shared_ptr<cdp::Connection> conn, std::unique_ptr<cdp::PendingCall> asked) {
  std::optional<cdp::Reply> reply;
  while (!(reply = co_await asked->wait(std::chrono::seconds(30)))) {
    if (!conn->is_open()) co_return;
  }
  if (!*reply) co_return;  // none made, or the browser ended
  if (const auto* id = (**reply)["targetId"].get_string()) {
    json::Value params = object({{"targetId", *id}});
    (void)co_await conn->call("Target.closeTarget", params);
  }
}

}  // namespace

rt::Duration within(std::optional<rt::TimePoint> by, rt::Duration most) {
  if (!by) return most;
  const rt::Duration moment = std::chrono::seconds(1);
  return std::clamp<rt::Duration>(*by - std::chrono::steady_clock::now(), moment, std::max(most, moment));
}

rt::awaitable<BrowserResult<PageHandle>> open_page(cdp::Connection& conn, std::uint32_t width, std::uint32_t height,
                                                   const std::shared_ptr<PageWatch>& watch,
                                                   std::optional<rt::TimePoint> by) {
  auto fail = [](const std::string& why) { return std::unexpected(BrowserError::browser_not_available("Failed to create page: " + why)); };
  const rt::Duration most = std::chrono::seconds(30);
  json::Value create = object({{"url", "about:blank"}});
  auto asked = conn.send("Target.createTarget", create);
  auto target = co_await asked->wait(within(by, most));
  if (!target) {
    // A browser that did not answer in time (stopped) makes the tab once
    // it goes on: it is closed as soon as it is there, so that tabs given
    // up on never pile up.
    (void)rt::spawn_detached(close_when_made(conn.shared_from_this(), std::move(asked)));
    co_return fail(std::string(cdp::kTimedOut));
  }
  if (!*target) co_return fail(target->error().message);
  const json::Value* id = (*target)->find("targetId");
  if (!id || !id->is_string()) co_return fail("no target id");
  // The page opened last is the one that stays (the others are closed
  // below, or by the replacement that asked for this one).
  auto page = co_await attach_page(conn, *id->get_string(), width, height, watch, false, nullptr, by);
  if (!page) {
    json::Value params = object({{"targetId", *id}});
    (void)co_await conn.call("Target.closeTarget", params, {}, within(by, most));
    co_return page;
  }

  // The window the browser opened by itself is not ours: close it.
  if (auto targets = co_await conn.call("Target.getTargets", json::Value(), {}, within(by, most))) {
    if (auto infos = (*targets)["targetInfos"].get_array()) {
      for (const auto& info : *infos) {
        const json::Value* tid = info.find("targetId");
        const json::Value* type = info.find("type");
        if (tid && tid->is_string() && type && type->is_string() && *type->get_string() == "page" &&
            *tid->get_string() != page->target_id) {
          json::Value params = object({{"targetId", *tid}});
          (void)co_await conn.call("Target.closeTarget", params, {}, within(by, most));
        }
      }
    }
  }
  co_return page;
}

rt::awaitable<BrowserResult<std::shared_ptr<ChromiumBackend>>> launch_chromium_session(std::optional<std::uint32_t> width,
                                                                                       std::optional<std::uint32_t> height) {
  chromium::LaunchOptions options;
  options.width = width.value_or(1280);
  options.height = height.value_or(720);
  if (auto refused = window_size_refused(options.width, options.height)) co_return std::unexpected(*refused);
  auto launched = co_await chromium::Process::launch(options);
  if (!launched) {
    const auto& e = launched.error();
    co_return std::unexpected(BrowserError::browser_not_available(
        (e.stage == chromium::LaunchError::Stage::config ? "Config error: " : "Failed to launch Chrome: ") + e.message));
  }
  std::unique_ptr<chromium::Process> process = std::move(*launched);
  auto state = std::make_unique<ChromiumBackend::State>();
  std::weak_ptr<PageWatch> followed = state->watch;
  process->connection()->set_event_hook(
      [followed](std::string_view method, const std::string& session_id, const json::Value& params) {
        if (auto watch = followed.lock()) {
          if (auto held = follow_loading(*watch, method, session_id, params)) {
            (void)rt::spawn_detached(release_hold(watch, *held));
          }
          follow_targets(*watch, method, session_id, params);
        }
      });
  // Tabs and windows the page opens are told (Target.targetCreated), so
  // that the next step acts on the one in front.
  json::Value discover = object({{"discover", true}});
  (void)co_await process->connection()->call("Target.setDiscoverTargets", discover);
  auto page = co_await open_page(*process->connection(), options.width, options.height, state->watch);
  if (!page) {
    co_await process->shutdown(std::chrono::milliseconds(0));
    co_return std::unexpected(page.error());
  }
  state->page_session = page->session_id;
  // Whole milliseconds, at most an hour.
  auto read_ms = [](const char* variable, rt::Duration& into) {
    if (auto v = env::number(variable, {1, 3'600'000})) into = std::chrono::milliseconds(*v);
  };
  read_ms(kObserveTimeoutVariable, state->observe_timeout);
  read_ms(kUnresponsiveVariable, state->unresponsive_after);
  if (const char* extra = std::getenv(kAllowSchemesVariable)) {
    std::string_view rest(extra);
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string scheme = text::to_lower(text::trim(rest.substr(0, comma)));
      if (!scheme.empty()) state->extra_schemes.push_back(std::move(scheme));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  state->conn = process->connection();
  state->page = *page;
  state->width.store(options.width);
  state->height.store(options.height);
  state->pid.store(process->pid());
  state->profile = process->profile().string();
  state->process = std::move(process);
  co_return std::shared_ptr<ChromiumBackend>(new ChromiumBackend(std::move(state)));
}

rt::awaitable<BrowserResult<void>> ChromiumBackend::resize(std::uint32_t width, std::uint32_t height) {
  auto self = shared_from_this();
  if (auto refused = window_size_refused(width, height)) co_return std::unexpected(*refused);
  auto page = co_await current_page(*s_);
  if (!page) co_return std::unexpected(page.error());
  auto failed = [](const std::string& what, const cdp::CdpError& e) {
    return std::unexpected(BrowserError::platform_internal(what + " failed: " + e.message));
  };
  json::Value target = object({{"targetId", page->target_id}});
  auto window = co_await s_->conn->call("Browser.getWindowForTarget", target, {}, std::chrono::seconds(5));
  if (!window) co_return failed("Browser.getWindowForTarget", window.error());
  json::Value size = object({{"width", width}, {"height", height}});
  json::Value bounds = object({{"windowId", (*window)["windowId"]}, {"bounds", size}});
  auto set = co_await s_->conn->call("Browser.setWindowBounds", bounds, {}, std::chrono::seconds(5));
  if (!set) co_return failed("Browser.setWindowBounds", set.error());
  // A page opened in place of this one later gets the new size too.
  s_->width.store(width);
  s_->height.store(height);
  json::Value metrics = object({{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}});
  auto emulated = co_await page_call(*s_, *page, "Emulation.setDeviceMetricsOverride", metrics);
  if (!emulated) co_return failed("Emulation.setDeviceMetricsOverride", emulated.error());
  co_return BrowserResult<void>{};
}

std::optional<std::string> url_origin(std::string_view address) {
  auto sep = address.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  auto slash = address.find('/', sep + 3);
  return std::string(address.substr(0, slash == std::string_view::npos ? address.size() : slash));
}

}  // namespace qel::browser

namespace qel::browser {

bool HeaderScope::contains(std::string_view url) const {
  auto origin = url_origin(url);
  if (!origin) return false;
  for (const auto& o : origins) {
    if (text::to_lower(o) == text::to_lower(*origin)) return true;
  }
  const std::string lower = text::to_lower(*origin);
  std::string_view rest;
  if (lower.starts_with("http://")) rest = std::string_view(lower).substr(7);
  else if (lower.starts_with("https://")) rest = std::string_view(lower).substr(8);
  else return false;
  if (rest.find('@') != std::string_view::npos) return false;  // user info: not a plain host
  std::string_view host = rest;
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') + 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  for (std::string h : hosts) {
    h = text::to_lower(h);
    if (h.starts_with('.')) h.erase(0, 1);
    if (h.empty()) continue;
    if (host == h || (host.size() > h.size() && host.ends_with(h) && host[host.size() - h.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

}  // namespace qel::browser
