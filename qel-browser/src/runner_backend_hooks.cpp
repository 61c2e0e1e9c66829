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

rt::awaitable<BrowserResult<void>> BrowserBackend::reopen_page() {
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

// The script's text may carry secrets: it goes to the browser only, and
// failures report the browser's error text, never the script.
rt::awaitable<BrowserResult<std::string>> ChromiumBackend::add_document_script(std::string source) {
  auto self = shared_from_this();
  auto page = co_await current_page(*s_);
  if (!page) co_return std::unexpected(page.error());
  // Built in a statement of its own: GCC 12 miscompiles an initializer list inside co_await.
  json::Value params = object({{"source", source}});
  auto reply = co_await page_call(*s_, *page, "Page.addScriptToEvaluateOnNewDocument", std::move(params));
  if (!reply) co_return std::unexpected(BrowserError::platform_internal("add document script failed: " + reply.error().message));
  const json::Value* id = reply->find("identifier");
  if (id == nullptr || !id->get_string()) {
    co_return std::unexpected(BrowserError::platform_internal("add document script failed: no identifier"));
  }
  std::string out = *id->get_string();
  {
    // Kept for a page opened in place of this one; the id handed out stays
    // the id of the script there too.
    std::lock_guard lock(s_->settings.mu);
    s_->settings.scripts.push_back({out, source, out});
  }
  co_return out;
}

rt::awaitable<BrowserResult<void>> ChromiumBackend::remove_document_script(std::string id) {
  auto self = shared_from_this();
  auto page = co_await current_page(*s_);
  if (!page) co_return std::unexpected(page.error());
  std::string page_id = id;
  {
    std::lock_guard lock(s_->settings.mu);
    auto& scripts = s_->settings.scripts;
    auto it = std::find_if(scripts.begin(), scripts.end(), [&](const auto& d) { return d.id == id; });
    if (it != scripts.end()) {
      page_id = it->page_id;
      scripts.erase(it);
    }
  }
  json::Value params = object({{"identifier", page_id}});
  auto reply = co_await page_call(*s_, *page, "Page.removeScriptToEvaluateOnNewDocument", std::move(params));
  if (!reply) co_return std::unexpected(BrowserError::platform_internal("remove document script failed: " + reply.error().message));
  co_return BrowserResult<void>{};
}

}  // namespace qel::browser
