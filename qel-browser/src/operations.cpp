#include "qel/browser/operations.hpp"

#include <cctype>

namespace qel::browser {

namespace {

json::Value data(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.insert_or_assign(k, v);
  return json::Value(std::move(o));
}

template <class T>
std::optional<std::string> failed(const BrowserResult<T>& r) {
  if (r) return std::nullopt;
  return r.error().to_string();
}

// The failure of a step on `given`, an id of the last observe that the
// backend knows as `resolved`: an element not found, or one that could not
// be clicked (covered, not visible), is told by the id the caller gave, not
// by one it never saw.
template <class T>
std::optional<std::string> failed_on(const BrowserResult<T>& r, const std::string& given, const std::string& resolved) {
  if (r) return std::nullopt;
  BrowserError e = r.error();
  const bool names_element =
      e.code == BrowserErrorCode::element_not_found || e.code == BrowserErrorCode::input_injection_failed;
  if (names_element && given != resolved) {
    const std::string from = "'" + resolved + "'";
    const std::string to = "'" + given + "'";
    for (auto at = e.detail.find(from); at != std::string::npos; at = e.detail.find(from, at + to.size())) {
      e.detail.replace(at, from.size(), to);
    }
  }
  return e.to_string();
}

// The error of an element id that the latest observe did not hand out but
// an earlier one did: an id of a page the steps went on from and have
// observed since (the backend would only say that it knows no such id),
// or one the latest observe numbered anew without listing it (an element
// of the page shown now that no summary showed, which acting on would act
// on another element than the one the caller was shown).
rt::awaitable<std::optional<std::string>> left_id(std::shared_ptr<BrowserSession> session,
                                                  std::string element_id) {
  const bool left = co_await session->of_a_page_left(element_id);
  if (left) {
    co_return BrowserError::element_not_found("'" + element_id +
                                              "' is of a page that was left; observe again for the elements of the "
                                              "page shown now")
        .to_string();
  }
  const bool unlisted = co_await session->listed_no_more(element_id);
  if (unlisted) {
    co_return BrowserError::element_not_found("'" + element_id +
                                              "' is not among the elements the latest observe listed (the element "
                                              "an earlier observe listed by that id is no longer listed); observe "
                                              "again for the elements of the page shown now")
        .to_string();
  }
  co_return std::nullopt;
}

}  // namespace

std::vector<KeyModifier> parse_modifiers(const std::vector<std::string>& names) {
  std::vector<KeyModifier> out;
  for (const auto& name : names) {
    std::string n;
    for (char c : name) n.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (n == "shift") out.push_back(KeyModifier::Shift);
    else if (n == "ctrl" || n == "control") out.push_back(KeyModifier::Ctrl);
    else if (n == "alt") out.push_back(KeyModifier::Alt);
    else if (n == "meta" || n == "cmd" || n == "command") out.push_back(KeyModifier::Meta);
  }
  return out;
}

rt::awaitable<OpResult> op_navigate(std::shared_ptr<BrowserSession> session, std::string url) {
  auto r = co_await session->backend->navigate(url);
  if (auto e = failed(r)) co_return std::unexpected(*e);
  // Where it landed (a redirect, the page sending itself on), not the
  // address asked: the step after acts on that page.
  auto here = session->backend->current_url();
  co_return data({{"url", here ? *here : url}});
}

rt::awaitable<OpResult> op_click(std::shared_ptr<BrowserSession> session, std::string element_id) {
  if (auto left = co_await left_id(session, element_id)) co_return std::unexpected(std::move(*left));
  std::string resolved = co_await session->resolve_element_id(element_id);
  auto r = co_await session->backend->click(resolved);
  if (auto e = failed_on(r, element_id, resolved)) co_return std::unexpected(*e);
  co_return data({{"element_id", element_id}, {"resolved_to", resolved}});
}

rt::awaitable<OpResult> op_type(std::shared_ptr<BrowserSession> session, std::string element_id, std::string text) {
  if (auto left = co_await left_id(session, element_id)) co_return std::unexpected(std::move(*left));
  std::string resolved = co_await session->resolve_element_id(element_id);
  auto r = co_await session->backend->type_into(resolved, std::move(text));
  if (auto e = failed_on(r, element_id, resolved)) co_return std::unexpected(*e);
  co_return data({{"element_id", element_id}, {"resolved_to", resolved}});
}

rt::awaitable<OpResult> op_scroll(std::shared_ptr<BrowserSession> session, std::int32_t delta_y) {
  auto r = co_await session->backend->scroll(delta_y);
  if (auto e = failed(r)) co_return std::unexpected(*e);
  co_return data({{"delta_y", delta_y}});
}

rt::awaitable<OpResult> op_keypress(std::shared_ptr<BrowserSession> session, std::string key,
                                    std::vector<std::string> modifiers) {
  auto r = co_await session->backend->press_key(key, parse_modifiers(modifiers));
  if (auto e = failed(r)) co_return std::unexpected(*e);
  json::Array names;
  for (auto& m : modifiers) names.push_back(json::Value(m));
  co_return data({{"key", key}, {"modifiers", json::Value(std::move(names))}});
}

rt::awaitable<OpResult> op_wait(std::shared_ptr<BrowserSession> session, std::string condition,
                                std::uint64_t timeout_ms) {
  auto parsed = WaitCondition::parse(condition);
  if (!parsed) co_return std::unexpected("unknown wait condition: " + condition);
  auto r = co_await session->backend->wait_for(*parsed, timeout_ms);
  if (auto e = failed(r)) co_return std::unexpected(*e);
  co_return data({{"condition", condition}, {"success", *r}});
}

rt::awaitable<OpResult> op_set_cookies(std::shared_ptr<BrowserSession> session, std::vector<CookieParam> cookies) {
  const std::size_t n = cookies.size();
  auto r = co_await session->backend->set_cookies(std::move(cookies));
  if (auto e = failed(r)) co_return std::unexpected(*e);
  co_return data({{"cookies_set", n}});
}

rt::awaitable<OpResult> op_set_extra_headers(std::shared_ptr<BrowserSession> session, StringPairs headers) {
  const std::size_t n = headers.size();
  auto r = co_await session->backend->set_extra_headers(std::move(headers));
  if (auto e = failed(r)) co_return std::unexpected(*e);
  co_return data({{"headers_set", n}});
}

rt::awaitable<OpResult> op_set_local_storage(std::shared_ptr<BrowserSession> session, std::string origin,
                                             StringPairs items) {
  const std::size_t n = items.size();
  auto r = co_await session->backend->set_local_storage(origin, std::move(items));
  if (auto e = failed(r)) co_return std::unexpected(*e);
  co_return data({{"items_set", n}, {"origin", origin}});
}

rt::awaitable<std::expected<ObserveInputs, std::string>> observe_inputs(std::shared_ptr<BrowserSession> session) {
  auto& backend = *session->backend;
  auto read = co_await backend.read_page();
  if (!read) co_return std::unexpected(read.error().to_string());
  ObserveInputs in;
  in.nodes = std::move(read->nodes);
  in.url = std::move(read->url);
  in.title = std::move(read->title);
  in.screenshot = std::move(read->screenshot);
  in.viewport = backend.viewport();
  co_return in;
}

}  // namespace qel::browser
