#pragma once
// The browse operations on a session: each runs its backend calls in order
// and answers the operation's data object, or the display text of the first
// failure (a BrowserError's text, unchanged and without prefix).
//
// Data objects are JSON maps (keys written in ascending byte order):
//   navigate           {"url"}
//   click, type        {"element_id", "resolved_to"}   (typed text is never echoed)
//   scroll             {"delta_y"}
//   keypress           {"key", "modifiers"}            (modifier names as given)
//   wait               {"condition", "success"}
//   set_cookies        {"cookies_set"}
//   set_extra_headers  {"headers_set"}
//   set_local_storage  {"items_set", "origin"}
// observe is put together by the script runner from observe_inputs() and page
// perception (it then calls BrowserSession::store_perception).
//
// Every function keeps the session alive while it runs; operations of
// concurrent scripts may interleave at every wait.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/base/rt.hpp"
#include "qel/browser/backend.hpp"
#include "qel/browser/session.hpp"

namespace qel::browser {

using OpResult = std::expected<json::Value, std::string>;

rt::awaitable<OpResult> op_navigate(std::shared_ptr<BrowserSession> session, std::string url);
rt::awaitable<OpResult> op_click(std::shared_ptr<BrowserSession> session, std::string element_id);
rt::awaitable<OpResult> op_type(std::shared_ptr<BrowserSession> session, std::string element_id, std::string text);
rt::awaitable<OpResult> op_scroll(std::shared_ptr<BrowserSession> session, std::int32_t delta_y);
// Modifier names, lower-cased: "shift"; "ctrl" or "control"; "alt"; "meta",
// "cmd" or "command"; other names are left out without failure.
rt::awaitable<OpResult> op_keypress(std::shared_ptr<BrowserSession> session, std::string key,
                                    std::vector<std::string> modifiers);
// Fails with "unknown wait condition: {}" (no backend call) when the text is
// none of the condition forms; a timeout is success with "success" false.
rt::awaitable<OpResult> op_wait(std::shared_ptr<BrowserSession> session, std::string condition,
                                std::uint64_t timeout_ms);
rt::awaitable<OpResult> op_set_cookies(std::shared_ptr<BrowserSession> session, std::vector<CookieParam> cookies);
rt::awaitable<OpResult> op_set_extra_headers(std::shared_ptr<BrowserSession> session, StringPairs headers);
rt::awaitable<OpResult> op_set_local_storage(std::shared_ptr<BrowserSession> session, std::string origin,
                                             StringPairs items);

// The modifiers a keypress holds, from their names (see op_keypress).
std::vector<KeyModifier> parse_modifiers(const std::vector<std::string>& names);

// What an observe reads from the page: the accessibility snapshot (refilling
// the backend's id cache and its URL), then the page's live address; the
// title (empty when it cannot be read) and a screenshot, read meanwhile.
// A failure is the first failing read's text in that order.
struct ObserveInputs {
  std::vector<AccessibilityNode> nodes;
  std::string url;
  std::string title;
  std::string screenshot;  // PNG bytes
  std::pair<std::uint32_t, std::uint32_t> viewport;  // the backend's width, height
};
rt::awaitable<std::expected<ObserveInputs, std::string>> observe_inputs(std::shared_ptr<BrowserSession> session);

}  // namespace qel::browser
