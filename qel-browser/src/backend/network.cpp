// Network and storage operations: cookies, local storage, extra headers.
#include "backend/state.hpp"

namespace qel::browser {

// Works through the cookies in order, each as a delete followed by a set through page_call. The
// first failure ends the step with its reason, and cookies handled before it stay as they were
// set.
rt::awaitable<BrowserResult<void>> ChromiumBackend::set_cookies(std::vector<CookieParam> cookies) {
  // Holds the backend alive while this coroutine is suspended, since s_ is used again after each
  // co_await.
  auto self = shared_from_this();
  auto page = co_await current_page(*s_);
  if (!page) co_return std::unexpected(page.error());
  auto failed = [](const std::string& why) {
    return std::unexpected(BrowserError::platform_internal("set_cookie failed: " + why));
  };
  for (const auto& c : cookies) {
    json::Value cookie = object({{"name", c.name}, {"value", c.value}, {"domain", c.domain}, {"path", c.path}});
    if (c.secure) cookie.set("secure", true);
    if (c.http_only) cookie.set("httpOnly", true);
    auto address = co_await query_url(*s_, *page);
    if (!address) co_return failed("Page url not found");
    json::Value remove = object({{"name", c.name}, {"domain", c.domain}, {"path", c.path}});
    // Both commands get the same url, so the delete looks for the cookie where the set will put
    // it. The prefix test takes in https too; on a page such as about:blank no url is sent and the
    // cookie's own domain and path must place it.
    if (address->starts_with("http")) {
      cookie.set("url", *address);
      remove.set("url", *address);
    }
    auto deleted = co_await page_call(*s_, *page, "Network.deleteCookies", std::move(remove));
    if (!deleted) co_return failed(deleted.error().message);
    json::Array one;
    one.push_back(std::move(cookie));
    json::Value params = object({{"cookies", json::Value(std::move(one))}});
    auto set = co_await page_call(*s_, *page, "Network.setCookies", params);
    if (!set) co_return failed(set.error().message);
  }
  co_return BrowserResult<void>{};
}

rt::awaitable<BrowserResult<void>> ChromiumBackend::set_local_storage(std::string origin, StringPairs items) {
  auto self = shared_from_this();
  auto page = co_await current_page(*s_);
  if (!page) co_return std::unexpected(page.error());
  // The rule is checked against where the page is now, not where it was last
  // seen: after a click that left the origin, storage would land elsewhere.
  co_await refresh_current_url(*s_);
  std::string current = current_url().value_or("");
  // With no known address, or on an about: page, there is no origin to compare and the items go
  // straight to the page. Otherwise both addresses must yield an origin and the two must be equal.
  if (!current.empty() && !current.starts_with("about:")) {
    auto here = url_origin(current);
    auto wanted = url_origin(origin);
    if (!here || !wanted || *here != *wanted) {
      co_return std::unexpected(BrowserError::platform_internal(
          "set_local_storage: page must be at origin '" + origin + "' first (currently '" + current +
          "'). Add a `navigate` op before set_local_storage, or call set_local_storage before any navigate "
          "(pre-page state)."));
    }
  }
  for (const auto& [key, value] : items) {
    // Quoting makes key and value string literals of the script, so a key like a"b stays one
    // argument. Items are written one by one: a failure leaves the earlier ones stored.
    auto r = co_await evaluate_in(*s_, *page, "localStorage.setItem(" + json::quote(key) + ", " + json::quote(value) + ")");
    if (!r) co_return std::unexpected(BrowserError::platform_internal("localStorage.setItem failed: " + r.error()));
  }
  co_return BrowserResult<void>{};
}

rt::awaitable<BrowserResult<void>> ChromiumBackend::set_extra_headers(StringPairs headers) {
  auto self = shared_from_this();
  auto page = co_await current_page(*s_);
  if (!page) co_return std::unexpected(page.error());
  auto enabled = co_await page_call(*s_, *page, "Network.enable");
  if (!enabled) co_return std::unexpected(BrowserError::platform_internal("network enable failed: " + enabled.error().message));
  json::Object h;
  // A name given twice keeps its last value: X=1 then X=2 sends X=2.
  for (auto& [name, value] : headers) h.insert_or_assign(name, json::Value(value));
  json::Value params = object({{"headers", json::Value(std::move(h))}});
  {
    // The lock has a block of its own so that it is released before the next co_await. The
    // settings hold the new headers even when the command below fails.
    std::lock_guard lock(s_->settings.mu);
    s_->settings.extra_headers = params;
  }
  auto set = co_await page_call(*s_, *page, "Network.setExtraHTTPHeaders", params);
  if (!set) co_return std::unexpected(BrowserError::platform_internal("set_extra_headers failed: " + set.error().message));
  co_return BrowserResult<void>{};
}

rt::awaitable<BrowserResult<void>> ChromiumBackend::set_scoped_headers(StringPairs headers, HeaderScope scope) {
  auto self = shared_from_this();
  auto page = co_await current_page(*s_);
  if (!page) co_return std::unexpected(page.error());
  // Only requests that may be inside the scope stop on their way out; the
  // page's watcher adds the headers to those truly inside it (the patterns
  // are wider than the scope) and lets every stopped request go on.
  json::Array patterns;
  auto pattern = [&](std::string p) {
    patterns.push_back(object({{"urlPattern", std::move(p)}, {"requestStage", "Request"}}));
  };
  for (const auto& o : scope.origins) pattern(o + "/*");
  for (std::string h : scope.hosts) {
    if (h.starts_with('.')) h.erase(0, 1);
    pattern("*://" + h + "*");
    pattern("*://*." + h + "*");
  }
  {
    // Stored before Fetch.enable, because requests can stop as soon as that takes effect and the
    // watcher needs the headers and scope by then. The scope is moved only here, after both loops
    // have read it.
    std::lock_guard lock(s_->watch->mu);
    s_->watch->scoped_headers = std::move(headers);
    s_->watch->header_scope = std::move(scope);
  }
  json::Value params = object({{"patterns", json::Value(std::move(patterns))}});
  {
    std::lock_guard lock(s_->settings.mu);
    s_->settings.fetch = params;
  }
  auto enabled = co_await page_call(*s_, *page, "Fetch.enable", params);
  if (!enabled) co_return std::unexpected(BrowserError::platform_internal("set_extra_headers failed: " + enabled.error().message));
  co_return BrowserResult<void>{};
}

}  // namespace qel::browser
