// Page domain operations: navigation, screenshot, title, readiness, waits.
#include <algorithm>
#include <limits>

#include <cctype>

#include "backend/state.hpp"
#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/text.hpp"

namespace qel::browser {

namespace {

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

// now + ms, or the end of time when that would overflow.
rt::TimePoint saturating_deadline(std::uint64_t ms) {
  auto now = std::chrono::steady_clock::now();
  auto room = std::chrono::duration_cast<std::chrono::milliseconds>(rt::TimePoint::max() - now).count();
  if (room <= 0 || ms >= static_cast<std::uint64_t>(room)) return rt::TimePoint::max();
  return now + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// The accessible names and values of the page's nodes, or nullopt when the
// tree cannot be read now.
rt::awaitable<std::optional<std::vector<std::string>>> accessible_texts(ChromiumBackend::State& s, const PageHandle& page,
                                                                        bool with_values, rt::Duration timeout) {
  auto tree = co_await page_call(s, page, "Accessibility.getFullAXTree", json::Value(), timeout);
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

rt::awaitable<BrowserResult<void>> ChromiumBackend::navigate(std::string url) {
  auto self = shared_from_this();
  auto failed = [](std::string why) { return std::unexpected(BrowserError::navigation_failed(std::move(why))); };
  if (auto why = refused_address(url, s_->extra_schemes)) co_return failed(*why);
  auto page = co_await current_page(*s_);
  if (!page) co_return std::unexpected(page.error());

  // The page being left must answer first: a navigation sent into a page
  // that does not never commits, and holds every later command of the tab
  // with it. Stopping the script of a page we leave costs nothing, so it
  // gets little time; a page that crashed gives way to a new one.
  const rt::Duration brief = std::min<rt::Duration>(s_->unresponsive_after, std::chrono::seconds(1));
  switch (co_await probe_page(*s_, *page, brief)) {
    case Probe::answered:
      break;
    case Probe::silent:
      (void)co_await free_page(*s_, *page);
      break;
    case Probe::crashed:
    case Probe::gone:
      if (auto fresh = co_await replace_page(*s_, *page); !fresh) co_return std::unexpected(fresh.error());
      break;
  }
  page = co_await current_page(*s_);
  if (!page) co_return std::unexpected(page.error());

  // Listen before asking, so that a fast load is not missed.
  auto loads = s_->conn->wait_events(page->session_id, {"Page.loadEventFired", "Page.frameStoppedLoading"});
  json::Value params = object({{"url", url}});
  // The answer comes when the navigation commits, after the server's
  // response: a slow server is no page that stopped responding.
  auto reply = co_await page_call(*s_, *page, "Page.navigate", params, std::chrono::seconds(30));
  if (!reply) co_return failed(reply.error().message);
  std::optional<std::string> error_text;
  if (auto err = (*reply)["errorText"].get_string(); err && !err->empty()) error_text = *err;

  // Wait for the load, asking the page now and then whether it still
  // answers: a page whose script never yields while it loads would
  // otherwise hold the step until the time-out.
  const std::string frame = (*reply)["frameId"].get_string() ? *(*reply)["frameId"].get_string() : page->target_id;
  auto until_loaded = [](cdp::EventWaiter& events, std::string frame_id) -> rt::awaitable<bool> {
    while (auto e = co_await events.next()) {
      if (e->method == "Page.loadEventFired") co_return true;
      if (auto f = e->params["frameId"].get_string(); f && *f == frame_id) co_return true;
    }
    co_return false;
  };
  auto unresponsive = [&]() -> rt::awaitable<std::string> {
    co_return unresponsive_text(*s_, co_await free_page(*s_, *page));
  };
  // A navigation within the document has no loader and nothing to wait for.
  if (!error_text && reply->find("loaderId")) {
    const rt::TimePoint deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      const rt::Duration left = deadline - std::chrono::steady_clock::now();
      if (left <= rt::Duration::zero()) co_return failed("Request timed out.");
      auto loaded = co_await rt::with_timeout(until_loaded(*loads, frame),
                                              std::min<rt::Duration>(left, std::chrono::seconds(1)));
      if (loaded) break;  // loaded, or the page's events ended (told below)
      const Probe alive = co_await probe_page(*s_, *page, s_->unresponsive_after);
      if (alive == Probe::silent) co_return failed(co_await unresponsive());
      if (alive != Probe::answered) break;
    }
  }

  // The new document must answer too. A page that crashes on arrival (a
  // renderer that cannot take it) is told by this question failing, so the
  // crash is this step's, not the next one's.
  if (auto why = ended()) co_return failed(*why);
  switch (co_await probe_page(*s_, *page, s_->unresponsive_after)) {
    case Probe::answered:
      break;
    case Probe::silent:
      co_return failed(co_await unresponsive());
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
  // The fastest compression: the same image in about a third of the
  // browser's time, a somewhat larger file.
  json::Value params = object({{"format", "png"}, {"optimizeForSpeed", true}});
  auto reply = co_await page_call(*s_, *page, "Page.captureScreenshot", params, s_->observe_timeout);
  if (!reply) co_return std::unexpected(BrowserError::screenshot_failed(reply.error().message));
  auto data = (*reply)["data"].get_string();
  if (!data) co_return std::unexpected(BrowserError::screenshot_failed("no image data"));
  co_return base64_decode(*data);
}

rt::awaitable<BrowserResult<std::string>> ChromiumBackend::page_title() {
  auto self = shared_from_this();
  auto page = co_await current_page(*s_);
  if (!page) co_return std::unexpected(page.error());
  auto v = co_await evaluate_in(*s_, *page, "document.title", s_->observe_timeout);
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
  for (;;) {
    if (auto e = gone()) co_return std::unexpected(*e);
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    auto page = co_await current_page(*s_);
    if (!page) co_return std::unexpected(page.error());
    bool met = false;
    if (std::holds_alternative<WaitCondition::PageLoaded>(condition.kind)) {
      auto v = co_await evaluate_in(*s_, *page, "document.readyState", left());
      if (!v) {
        if (auto e = gone()) co_return std::unexpected(*e);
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
      if (auto texts = co_await accessible_texts(*s_, *page, false, left())) {
        met = std::find(texts->begin(), texts->end(), named->name) != texts->end();
      }
    } else if (auto* wanted = std::get_if<WaitCondition::A11yContainsText>(&condition.kind)) {
      if (auto texts = co_await accessible_texts(*s_, *page, true, left())) {
        met = std::any_of(texts->begin(), texts->end(),
                          [&](const std::string& t) { return t.find(wanted->text) != std::string::npos; });
      }
    }
    if (met) co_return true;
    if (auto e = gone()) co_return std::unexpected(*e);
    auto rest = left();
    if (rest <= rt::Duration::zero()) co_return false;
    co_await rt::sleep_for(std::min<rt::Duration>(std::chrono::milliseconds(100), rest));
  }
}

}  // namespace qel::browser
