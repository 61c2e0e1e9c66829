// The document-script hook of the backends, which the script runner uses to
// restore a stored session's local storage when the page reaches its origin.
#include <algorithm>
#include <mutex>

#include "backend/state.hpp"

namespace qel::browser {

rt::awaitable<BrowserResult<std::string>> BrowserBackend::add_document_script(std::string) {
  BrowserError e{BrowserErrorCode::not_supported, std::string("document scripts")};
  co_return std::unexpected(std::move(e));
}

rt::awaitable<BrowserResult<void>> BrowserBackend::remove_document_script(std::string) {
  BrowserError e{BrowserErrorCode::not_supported, std::string("document scripts")};
  co_return std::unexpected(std::move(e));
}

rt::awaitable<BrowserResult<PageReading>> BrowserBackend::read_page() {
  // The three reads are independent: asked for together, their commands
  // share the pipe instead of waiting for one another.
  auto [nodes, title, shot] = co_await rt::join(get_accessibility_tree(), page_title(), screenshot());
  if (!nodes) co_return std::unexpected(nodes.error());
  PageReading out;
  out.nodes = std::move(*nodes);
  auto url = current_url();
  if (!url) co_return std::unexpected(url.error());
  out.url = std::move(*url);
  out.title = title ? std::move(*title) : std::string();
  if (!shot) co_return std::unexpected(shot.error());
  out.screenshot = std::move(*shot);
  co_return out;
}

rt::awaitable<BrowserResult<bool>> BrowserBackend::reopen_page() {
  BrowserError e{BrowserErrorCode::not_supported, std::string("reopening the page")};
  co_return std::unexpected(std::move(e));
}

rt::awaitable<BrowserResult<void>> BrowserBackend::resize(std::uint32_t, std::uint32_t) {
  BrowserError e{BrowserErrorCode::not_supported, std::string("resizing the window")};
  co_return std::unexpected(std::move(e));
}

rt::awaitable<BrowserResult<void>> BrowserBackend::set_scoped_headers(StringPairs, HeaderScope) {
  BrowserError e{BrowserErrorCode::not_supported, std::string("scoped headers")};
  co_return std::unexpected(std::move(e));
}

namespace {

// The pages under the current one (a page that opened it, and so on), each
// of which is the page again once the pages over it have closed.
rt::awaitable<std::vector<PageHandle>> pages_under(ChromiumBackend::State& s) {
  auto guard = co_await s.page_lock.read();
  co_return s.openers;
}

}  // namespace

// The script's text may carry secrets: it goes to the browser only, and
// failures report the browser's error text, never the script.
rt::awaitable<BrowserResult<std::string>> ChromiumBackend::add_document_script(std::string source) {
  auto self = shared_from_this();
  auto page = co_await current_page(*s_);
  if (!page) co_return std::unexpected(page.error());
  // Built in a statement of its own: GCC 12 miscompiles an initializer list inside co_await.
  json::Value params = object({{"source", source}});
  auto reply = co_await page_call(*s_, *page, "Page.addScriptToEvaluateOnNewDocument", params);
  if (!reply) co_return std::unexpected(BrowserError::platform_internal("add document script failed: " + reply.error().message));
  const json::Value* id = reply->find("identifier");
  if (id == nullptr || !id->get_string()) {
    co_return std::unexpected(BrowserError::platform_internal("add document script failed: no identifier"));
  }
  std::string out = *id->get_string();
  // Kept for a page opened in place of this one; the id handed out stays
  // the id of the script there too. The pages under this one get it as
  // well (best effort), for when this one closes itself.
  PageSettings::DocumentScript script{out, source, {{page->target_id, out}}};
  for (const auto& under : co_await pages_under(*s_)) {
    auto added = co_await s_->conn->call("Page.addScriptToEvaluateOnNewDocument", params, under.session_id,
                                         std::chrono::seconds(5));
    if (!added) continue;
    if (auto under_id = (*added)["identifier"].get_string()) script.page_ids.emplace_back(under.target_id, *under_id);
  }
  {
    std::lock_guard lock(s_->settings.mu);
    s_->settings.scripts.push_back(std::move(script));
  }
  co_return out;
}

rt::awaitable<BrowserResult<void>> ChromiumBackend::remove_document_script(std::string id) {
  auto self = shared_from_this();
  auto page = co_await current_page(*s_);
  if (!page) co_return std::unexpected(page.error());
  // Each page is told its own id of the script; an id not handed out is
  // passed on to the current page as it is.
  std::optional<std::vector<std::pair<std::string, std::string>>> page_ids;
  {
    std::lock_guard lock(s_->settings.mu);
    auto& scripts = s_->settings.scripts;
    auto it = std::find_if(scripts.begin(), scripts.end(), [&](const auto& d) { return d.id == id; });
    if (it != scripts.end()) {
      page_ids = std::move(it->page_ids);
      scripts.erase(it);
    }
  }
  auto id_on = [&](const PageHandle& p) -> std::optional<std::string> {
    if (!page_ids) return p.target_id == page->target_id ? std::optional(id) : std::nullopt;
    for (const auto& [target, page_id] : *page_ids) {
      if (target == p.target_id) return page_id;
    }
    return std::nullopt;
  };
  for (const auto& under : co_await pages_under(*s_)) {
    auto under_id = id_on(under);
    if (!under_id) continue;
    json::Value params = object({{"identifier", *under_id}});
    (void)co_await s_->conn->call("Page.removeScriptToEvaluateOnNewDocument", params, under.session_id,
                                  std::chrono::seconds(5));
  }
  auto page_id = id_on(*page);
  if (!page_id) co_return BrowserResult<void>{};  // the current page never got it
  json::Value params = object({{"identifier", *page_id}});
  auto reply = co_await page_call(*s_, *page, "Page.removeScriptToEvaluateOnNewDocument", std::move(params));
  if (!reply) co_return std::unexpected(BrowserError::platform_internal("remove document script failed: " + reply.error().message));
  co_return BrowserResult<void>{};
}

}  // namespace qel::browser
