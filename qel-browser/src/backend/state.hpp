#pragma once
// What a ChromiumBackend holds, shared by the files of its operations.
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "cdp/connection.hpp"
#include "chromium/process.hpp"
#include "qel/base/rt_sync.hpp"
#include "qel/browser/backend.hpp"

namespace qel::browser {

// The one page: its target and the flat-mode session that addresses it.
struct PageHandle {
  std::string target_id;
  std::string session_id;
};

// What the page's watcher (a task that runs as long as the connection) has
// seen and what it acts on. Shared between the backend and that task.
struct PageWatch {
  std::mutex mu;  // a leaf lock, held only for a copy or a swap
  std::vector<PageDialog> dialogs;     // answered, not yet reported
  std::optional<std::string> failure;  // the page crashed or the browser ended
  bool closing = false;                // close() has begun: an end is no failure
  StringPairs scoped_headers;          // sent with requests inside header_scope
  HeaderScope header_scope;
};

// Lock order: page_lock before browser_lock (close takes them one after the
// other, never both); url_mu and cache_mu are leaves, held only for a copy,
// a lookup or a swap, never across a wait.
struct ChromiumBackend::State {
  std::shared_ptr<cdp::Connection> conn;  // set at launch, never replaced

  rt::AsyncRwLock page_lock;
  std::optional<PageHandle> page;  // guarded by page_lock; emptied by close

  rt::AsyncRwLock browser_lock;
  std::unique_ptr<chromium::Process> process;  // guarded by browser_lock; emptied by close

  mutable std::shared_mutex url_mu;
  std::string url = "about:blank";  // guarded by url_mu

  mutable std::shared_mutex cache_mu;
  std::unordered_map<std::string, BackendNodeId> ax_node_cache;  // guarded by cache_mu

  // Boxes of plain elements from one layout snapshot (see layout_snapshot.hpp)
  // rather than a box model command each.
  std::atomic<bool> bulk_layout{true};
  std::atomic<std::size_t> boxes_from_layout{0};  // of the latest snapshot
  std::atomic<std::size_t> text_boxes_early{0};   // of the latest snapshot

  std::string page_session;  // the page's session id, set at launch
  std::shared_ptr<PageWatch> watch = std::make_shared<PageWatch>();
  std::vector<std::string> extra_schemes;  // lower case, from kAllowSchemesVariable

  // How long an observe's reads may take (kObserveTimeoutVariable).
  rt::Duration observe_timeout = std::chrono::seconds(30);

  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  std::atomic<pid_t> pid{-1};
  std::string profile;
};

// The current page, or "Browser not available: Page closed".
rt::awaitable<BrowserResult<PageHandle>> current_page(ChromiumBackend::State& s);
// A command on the page; its error text is the browser's.
rt::awaitable<cdp::Reply> page_call(ChromiumBackend::State& s, const PageHandle& page, std::string method,
                                    json::Value params = json::Value(),
                                    rt::Duration timeout = std::chrono::seconds(30));
// The DOM node of a snapshot id, or the "No cached BackendNodeId" error.
BrowserResult<BackendNodeId> backend_node_for(const ChromiumBackend::State& s, const std::string& element_id);
void set_cached_url(ChromiumBackend::State& s, std::string url);
// Runtime.evaluate by value, promises awaited; a page exception is an error
// with the page's text.
rt::awaitable<std::expected<json::Value, std::string>> evaluate_in(ChromiumBackend::State& s, const PageHandle& page,
                                                                   std::string expression,
                                                                   rt::Duration timeout = std::chrono::seconds(30));
// The page's address as the browser reports it now.
rt::awaitable<std::optional<std::string>> query_url(ChromiumBackend::State& s, const PageHandle& page,
                                                   rt::Duration timeout = std::chrono::seconds(30));
// Asks for the live address and records it; never fails.
rt::awaitable<void> refresh_current_url(ChromiumBackend::State& s);

// A JSON object from members. Build command parameters in a statement of
// their own, never inside a co_await expression: GCC 12 rejects or miscompiles
// a braced list there.
json::Value object(std::initializer_list<std::pair<const char*, json::Value>> members);

}  // namespace qel::browser
