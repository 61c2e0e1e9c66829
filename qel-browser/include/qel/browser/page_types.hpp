#pragma once
// The plain records that cross the browser backend's interface: accessibility
// nodes, key modifiers, wait conditions and cookies. Reading them from script
// JSON belongs to the script format, not here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qel::browser {

// The DevTools protocol's backend DOM node id.
using BackendNodeId = std::int64_t;

// A box in CSS pixels of the page's viewport.
struct Bounds {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Bounds&, const Bounds&) = default;
};

// One node of an accessibility snapshot (ChromiumBackend::get_accessibility_tree).
struct AccessibilityNode {
  std::string id;                     // "ax_{}": the node's position in the protocol's list
  std::string role;                   // the role text, "unknown" when not text
  std::vector<std::string> children;  // ids of the listed nodes below this one, in order
  std::optional<std::string> name;    // accessible name, when non-empty
  std::optional<std::string> value;   // value, when non-empty
  Bounds bounds;                      // content box; zero when unknown
  bool visible = true;                // constant in this backend
  bool focused = false;               // constant in this backend
  bool disabled = false;              // constant in this backend
  friend bool operator==(const AccessibilityNode&, const AccessibilityNode&) = default;
};

// The modifier keys a key press can hold.
enum class KeyModifier { Shift, Ctrl, Alt, Meta };

// The DevTools input modifier mask: Alt 1, Ctrl 2, Meta 4, Shift 8.
int modifier_mask(const std::vector<KeyModifier>& modifiers) noexcept;

// What a wait operation waits for.
struct WaitCondition {
  struct UrlChanged {
    friend bool operator==(const UrlChanged&, const UrlChanged&) = default;
  };
  struct A11yContainsText {
    std::string text;
    friend bool operator==(const A11yContainsText&, const A11yContainsText&) = default;
  };
  struct ElementWithName {
    std::string name;
    friend bool operator==(const ElementWithName&, const ElementWithName&) = default;
  };
  struct PageLoaded {
    friend bool operator==(const PageLoaded&, const PageLoaded&) = default;
  };
  std::variant<UrlChanged, A11yContainsText, ElementWithName, PageLoaded> kind;

  // "url_changed", "page_loaded", "element_with_name:<name>" and
  // "a11y_contains_text:<text>" (exact, case-sensitive, no trimming; the rest
  // after the colon may be empty); any other text gives nullopt.
  static std::optional<WaitCondition> parse(std::string_view text);
  friend bool operator==(const WaitCondition&, const WaitCondition&) = default;
};

// A cookie to put into the browser.
struct CookieParam {
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
  bool secure = false;
  bool http_only = false;
  std::optional<std::string> same_site;  // read, not passed to the browser
  friend bool operator==(const CookieParam&, const CookieParam&) = default;
};

}  // namespace qel::browser
