// BrowserRunner: a browse script's operations run one after another on the
// runtime object's browser, with secrets kept out of every text it reports.
#include "qel/browser/runner.hpp"

#include <chrono>

#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/id.hpp"
#include "qel/base/text.hpp"
#include "qel/browser/backend.hpp"
#include "qel/browser/perception.hpp"
#include "qel/browser/summary.hpp"

namespace qel::browser {

namespace {

StringPairs pairs(std::map<std::string, std::string> m) {
  StringPairs out;
  out.reserve(m.size());
  for (auto& [k, v] : m) out.emplace_back(k, std::move(v));
  return out;
}

rt::awaitable<OpResult> observe(std::shared_ptr<BrowserSession> session) {
  auto in = co_await observe_inputs(session);
  if (!in) co_return std::unexpected(std::move(in).error());
  auto perception = std::make_shared<PagePerception>(
      perceive_page(session->pipeline, in->nodes, in->url, Viewport{1.0, in->viewport.first, in->viewport.second}));
  json::Object data;
  data.insert_or_assign("element_count", json::Value(static_cast<uint64_t>(perception->elements.size())));
  data.insert_or_assign("summary", json::Value(render_perception_text(*perception)));
  data.insert_or_assign("title", json::Value(std::move(in->title)));
  data.insert_or_assign("url", json::Value(std::move(in->url)));
  auto refs = element_refs(*perception);
  const auto shown = listed_in_summary(*perception);
  for (size_t i = 0; i < refs.size() && i < shown.size(); ++i) refs[i].listed = shown[i];
  co_await session->store_perception(std::move(perception), std::move(refs));
  co_return json::Value(std::move(data));
}

// The values of a bundle operation that must not show in any text.
std::vector<std::string> secrets_of(const BrowseOp& op) {
  std::vector<std::string> out;
  if (auto* c = std::get_if<BrowseOp::SetCookies>(&op.value)) {
    for (const auto& cookie : c->cookies) out.push_back(cookie.value);
  } else if (auto* h = std::get_if<BrowseOp::SetExtraHeaders>(&op.value)) {
    for (const auto& [name, value] : h->headers) out.push_back(value);
  } else if (auto* s = std::get_if<BrowseOp::SetLocalStorage>(&op.value)) {
    for (const auto& [key, value] : s->items) {
      out.push_back(key);
      out.push_back(value);
    }
  }
  return out;
}

// Runs at the start of each new document: at the origin (compared as the
// backend compares origins), once per tab, it writes the items before the
// page's own scripts read them. Items go as an array of pairs, so no key
// can act on the object that carries them.
std::string restore_script(const std::string& origin, const std::map<std::string, std::string>& items,
                           const std::string& mark) {
  json::Array list;
  for (const auto& [k, v] : items) {
    json::Array pair;
    pair.push_back(json::Value(k));
    pair.push_back(json::Value(v));
    list.push_back(json::Value(std::move(pair)));
  }
  return "(() => { try {"
         " const h = location.href; const i = h.indexOf('://'); if (i < 0) return;"
         " const r = h.slice(i + 3); const j = r.indexOf('/');"
         " if (h.slice(0, i + 3) + (j < 0 ? r : r.slice(0, j)) !== " + json::quote(origin) + ") return;"
         " const mark = " + json::quote(mark) + ";"
         " if (sessionStorage.getItem(mark) !== null) return; sessionStorage.setItem(mark, '1');"
         " for (const [k, v] of " + json::to_string(json::Value(std::move(list))) + ") localStorage.setItem(k, v);"
         " } catch (e) {} })();";
}

}  // namespace

rt::awaitable<std::pair<std::string_view, OpResult>> execute_browse_op(std::shared_ptr<BrowserSession> session,
                                                                       BrowseOp op) {
  const std::string_view name = op.name();
  OpResult r = co_await std::visit(
      [&](auto& v) -> rt::awaitable<OpResult> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, BrowseOp::Navigate>) {
          return op_navigate(session, std::move(v.url));
        } else if constexpr (std::is_same_v<T, BrowseOp::Observe>) {
          return observe(session);
        } else if constexpr (std::is_same_v<T, BrowseOp::Click>) {
          return op_click(session, std::move(v.element_id));
        } else if constexpr (std::is_same_v<T, BrowseOp::Type>) {
          return op_type(session, std::move(v.element_id), std::move(v.text));
        } else if constexpr (std::is_same_v<T, BrowseOp::Scroll>) {
          return op_scroll(session, v.delta_y);
        } else if constexpr (std::is_same_v<T, BrowseOp::Keypress>) {
          return op_keypress(session, std::move(v.key), std::move(v.modifiers));
        } else if constexpr (std::is_same_v<T, BrowseOp::Wait>) {
          return op_wait(session, std::move(v.condition), v.timeout_ms);
        } else if constexpr (std::is_same_v<T, BrowseOp::SetCookies>) {
          return op_set_cookies(session, std::move(v.cookies));
        } else if constexpr (std::is_same_v<T, BrowseOp::SetExtraHeaders>) {
          return op_set_extra_headers(session, pairs(std::move(v.headers)));
        } else {
          return op_set_local_storage(session, std::move(v.origin), pairs(std::move(v.items)));
        }
      },
      op.value);
  co_return std::pair{name, std::move(r)};
}

std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.size() < 4) continue;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 10)) {
      text.replace(at, s.size(), "[redacted]");
    }
  }
  return text;
}

std::string report_json(const std::vector<Step>& steps) {
  json::Array list;
  for (const auto& s : steps) {
    json::Object step;
    step.insert_or_assign("data", s.result ? *s.result : json::Value());
    step.insert_or_assign("duration_ms", json::Value(s.duration_ms));
    step.insert_or_assign("error", s.result ? json::Value() : json::Value(s.result.error()));
    step.insert_or_assign("op", json::Value(s.op));
    step.insert_or_assign("status", json::Value(s.result ? "ok" : "error"));
    list.push_back(json::Value(std::move(step)));
  }
  json::Object report;
  report.insert_or_assign("steps", json::Value(std::move(list)));
  return json::to_string(json::Value(std::move(report)));
}

rt::awaitable<OpResult> BrowserRunner::defer_local_storage(const std::shared_ptr<BrowserSession>& session,
                                                           BrowseOp::SetLocalStorage op, std::string origin) {
  const std::size_t n = op.items.size();
  const std::string origin_text = origin;
  auto id = co_await session->backend->add_document_script(restore_script(origin, op.items, "qel.restored." + uuid_v4()));
  if (!id) co_return std::unexpected(id.error().to_string());
  {
    std::lock_guard lock(restores_mu_);
    restores_.push_back(Restore{std::move(origin), std::move(*id)});
  }
  // Nothing is written yet: the report says so rather than counting items as set.
  json::Object data;
  data.insert_or_assign("deferred", json::Value("deferred until " + origin_text + " loads"));
  data.insert_or_assign("items_deferred", json::Value(static_cast<uint64_t>(n)));
  data.insert_or_assign("items_set", json::Value(static_cast<uint64_t>(0)));
  data.insert_or_assign("origin", json::Value(std::move(op.origin)));
  co_return json::Value(std::move(data));
}

rt::awaitable<void> BrowserRunner::settle_restores(const std::shared_ptr<BrowserSession>& session) {
  std::vector<std::string> done;
  {
    std::lock_guard lock(restores_mu_);
    if (restores_.empty()) co_return;
    auto here = session->backend->current_url();
    auto origin = here ? url_origin(*here) : std::nullopt;
    if (!origin) co_return;
    std::erase_if(restores_, [&](const Restore& r) {
      if (r.origin != *origin) return false;
      done.push_back(r.script_id);
      return true;
    });
  }
  for (auto& id : done) (void)co_await session->backend->remove_document_script(std::move(id));
}

rt::awaitable<std::pair<std::string_view, OpResult>> BrowserRunner::run_op(const std::shared_ptr<BrowserSession>& session,
                                                                           PlannedOp planned) {
  const std::string_view name = planned.op.name();
  auto& backend = *session->backend;
  // A browser that died answers nothing: the step fails at once, and the
  // next run starts a new browser.
  auto dead = [&]() -> std::optional<std::string> {
    if (session->closed.load()) return std::nullopt;
    auto why = backend.ended();
    if (!why) return std::nullopt;
    return BrowserError::browser_not_available(*why + "; the next browser_run starts a new browser").to_string();
  };
  // A page that crashed answers nothing either, but the browser does: the
  // crash is told once, by the step it happened in (or the first step after
  // it, when it came between steps), and a blank page takes its place at
  // once, so that no later step fails for it.
  auto crashed = [&]() -> rt::awaitable<std::optional<std::string>> {
    if (session->closed.load()) co_return std::nullopt;
    auto why = backend.page_failure();
    if (!why) co_return std::nullopt;
    auto reopened = co_await backend.reopen_page();
    // A browser that ended meanwhile answered nothing; what its end left
    // is for the next run.
    if (auto ended = dead()) co_return ended;
    if (!reopened) {
      // A browser that did not answer left the crashed page as it was; the
      // text says so by itself.
      const auto& e = reopened.error();
      if (e.code == BrowserErrorCode::browser_not_available && e.detail.starts_with("the browser did not answer")) {
        co_return BrowserError::browser_not_available(*why + "; " + e.detail).to_string();
      }
      co_return BrowserError::browser_not_available(*why + "; no page could be opened in its place (" +
                                                    reopened.error().to_string() + ")")
          .to_string();
    }
    co_return BrowserError::browser_not_available(
               *why + (*reopened ? "; it was closed, and the next steps act on the page under it"
                                 : "; a blank page was opened in its place"))
        .to_string();
  };
  if (auto why = dead()) co_return std::pair{name, OpResult(std::unexpected(*why))};
  // The step acts on the page in front: a tab or window the page opened, or
  // the page that opened one that closed itself. A browser that does not
  // answer meanwhile fails the step, which would act on a page left behind.
  if (auto fronted = co_await backend.follow_front(); !fronted) {
    co_return std::pair{name, OpResult(std::unexpected(fronted.error().to_string()))};
  }
  // A navigate leaves the crashed page for a new one by itself (a crashed
  // tab the page opened for the page that opened it, telling the crash).
  if (!std::holds_alternative<BrowseOp::Navigate>(planned.op.value)) {
    if (auto why = co_await crashed()) co_return std::pair{name, OpResult(std::unexpected(*why))};
  }
  auto [n, r] = co_await run_planned(session, std::move(planned));
  // A step that told a crash with what became of the page (a navigate that
  // found a crashed tab the page opened: "the page crashed; ...") did what
  // can be done of it; one that met the crash alone says only "the page
  // crashed", and the page is seen to below.
  static const std::string crash_told = BrowserError::browser_not_available("the page crashed; ").to_string();
  if (!r) {
    if (auto why = dead()) {
      r = std::unexpected(*why);
    } else if (!r.error().starts_with(crash_told)) {
      // A window that closed itself while the step ran is no crash: the
      // page that opened it is the page again.
      (void)co_await backend.follow_front();
      if (auto why = co_await crashed()) r = std::unexpected(*why);
    }
  }
  // Dialogs the page opened meanwhile were answered by the backend; the step
  // tells which.
  add_dialogs(r, backend.take_dialogs());
  co_return std::pair{name, std::move(r)};
}

void add_dialogs(OpResult& r, PageDialogs dialogs) {
  if (dialogs.listed.empty()) return;
  if (r && r->is_object()) {
    json::Array list;
    for (auto& d : dialogs.listed) {
      json::Object o;
      o.insert_or_assign("kind", json::Value(std::move(d.kind)));
      o.insert_or_assign("message", json::Value(std::move(d.message)));
      list.push_back(json::Value(std::move(o)));
    }
    r->set("dialogs", json::Value(std::move(list)));
    if (dialogs.not_listed > 0) r->set("dialogs_not_listed", json::Value(dialogs.not_listed));
  } else if (!r) {
    // An error text stays short: the first few, each cut short, and a count.
    std::string text = std::move(r).error();
    std::uint64_t rest = dialogs.not_listed;
    for (std::size_t i = 0; i < dialogs.listed.size(); ++i) {
      const PageDialog& d = dialogs.listed[i];
      if (i >= kDialogsInErrorText) {
        ++rest;
        continue;
      }
      std::string message(text::truncate_to_boundary(d.message, kDialogMessageBytesInErrorText));
      if (message.size() < d.message.size()) message += "\u2026";
      text += " (page dialog " + d.kind + ": " + json::quote(message) + ")";
    }
    if (rest > 0) text += " (and " + std::to_string(rest) + " more page dialogs)";
    r = std::unexpected(std::move(text));
  }
}

rt::awaitable<std::pair<std::string_view, OpResult>> BrowserRunner::run_planned(
    const std::shared_ptr<BrowserSession>& session, PlannedOp planned) {
  if (!planned.from_bundle) co_return co_await execute_browse_op(session, std::move(planned.op));
  const std::string_view name = planned.op.name();
  const std::vector<std::string> secrets = secrets_of(planned.op);
  OpResult r;
  auto* storage = std::get_if<BrowseOp::SetLocalStorage>(&planned.op.value);
  auto wanted = storage ? url_origin(storage->origin) : std::nullopt;
  auto here = session->backend->current_url();
  auto here_origin = here ? url_origin(*here) : std::nullopt;
  if (wanted && wanted != here_origin) {
    // Not at the origin yet (a fresh browser is at about:blank): restore
    // when the page gets there.
    r = co_await defer_local_storage(session, std::move(*storage), std::move(*wanted));
  } else if (auto* headers = std::get_if<BrowseOp::SetExtraHeaders>(&planned.op.value)) {
    // A stored session's headers are credentials for its own site: they go
    // with requests to the bundle's origins only.
    const std::size_t count = headers->headers.size();
    if (planned.header_scope.empty()) {
      r = std::unexpected(std::string(
          "set_extra_headers: the stored session names no origin for its headers (it has no cookies and no "
          "local_storage); headers are sent only to the session's own origins"));
    } else {
      auto set = co_await session->backend->set_scoped_headers(pairs(std::move(headers->headers)),
                                                               std::move(planned.header_scope));
      if (set) {
        json::Object data;
        data.insert_or_assign("headers_set", json::Value(static_cast<uint64_t>(count)));
        r = json::Value(std::move(data));
      } else {
        r = std::unexpected(set.error().to_string());
      }
    }
  } else {
    auto [n, result] = co_await execute_browse_op(session, std::move(planned.op));
    r = std::move(result);
  }
  if (!r) r = std::unexpected(redact(std::move(r).error(), secrets));
  co_return std::pair{name, std::move(r)};
}

rt::awaitable<std::expected<std::string, std::string>> BrowserRunner::run(std::string script_json,
                                                                         std::optional<std::uint32_t> width,
                                                                         std::optional<std::uint32_t> height,
                                                                         std::shared_ptr<SecretSource> secrets) {
  auto session = co_await slot_.get_or_launch(width, height);
  if (!session) co_return std::unexpected(std::move(session).error());
  // A size given to a browser that runs already is applied to it. A closed
  // session has no window: its run reports "Page closed" at its first step.
  if ((width || height) && !(*session)->closed.load()) {
    auto& backend = *(*session)->backend;
    const auto [w, h] = backend.viewport();
    if (width.value_or(w) != w || height.value_or(h) != h) {
      auto resized = co_await backend.resize(width.value_or(w), height.value_or(h));
      if (!resized) co_return std::unexpected("resize window: " + resized.error().to_string());
    }
  }
  auto script = read_browse_script(script_json);
  if (!script) co_return std::unexpected("parse script: " + script.error().to_string());
  std::expected<std::vector<PlannedOp>, std::string> planned = std::vector<PlannedOp>{};
  if (!script->session_ref) {
    for (auto& op : script->operations) planned->push_back({std::move(op), false});
  } else {
    // The store talks D-Bus and blocks: off the runtime's workers. The call
    // owns what it reads, since a cancelled run stops waiting for it.
    auto work = [ref = std::move(script->session_ref), ops = std::move(script->operations), secrets]() mutable {
      return resolve_session_ref(ref, std::move(ops), *secrets);
    };
    auto expand = rt::run_blocking(std::move(work));
    auto expanded = co_await std::move(expand);
    if (!expanded) co_return std::unexpected("session_ref: " + expanded.error().message);
    planned = std::move(*expanded);
  }
  if (!planned) co_return std::unexpected(std::move(planned).error());

  std::vector<Step> steps;
  for (auto& p : *planned) {
    const auto start = std::chrono::steady_clock::now();
    auto [name, result] = co_await run_op(*session, std::move(p));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const bool failed = !result;
    steps.push_back({std::string(name), std::move(result),
                     static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())});
    co_await settle_restores(*session);
    if (failed) break;
  }
  co_return report_json(steps);
}

rt::awaitable<std::expected<void, std::string>> BrowserRunner::close(std::shared_ptr<BrowserSession> session) {
  co_return co_await close_browser_session(*session);
}

}  // namespace qel::browser
