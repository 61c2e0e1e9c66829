#pragma once
// Page perception: one accessibility snapshot turned into what an agent acts
// on: the interactive elements (scored, sorted, numbered "el_0", "el_1", ...),
// the nodes that carry visible text, a few page-state flags, and a SHA-256
// fingerprint that changes when what an agent would see changes. Pure
// computation over the snapshot; nothing talks to the browser.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/time.hpp"
#include "qel/browser/page_types.hpp"
#include "qel/browser/session.hpp"

namespace qel::browser {

// The role of a perceived element; `other` keeps any unknown role, lower-cased.
enum class RoleKind {
  button, link, text_input, checkbox, radio, dropdown, menu, menu_item, tab, dialog,
  image, text, container, list, list_item, table, table_row, table_cell, toolbar, other,
};

struct ElementRole {
  RoleKind kind = RoleKind::other;
  std::string other;  // the lower-cased role text, for kind other only

  // "button", ..., "toolbar", or "other:<role>".
  std::string as_str() const;
  // 0 for what one acts on (button, link, text_input, checkbox, radio,
  // dropdown, menu_item, tab); 1 for every other role, menu included.
  int group() const noexcept;
  friend bool operator==(const ElementRole&, const ElementRole&) = default;
};

// The role of an accessibility role text (full Unicode lower-casing, exact match).
ElementRole classify_ax_role(std::string_view role);

struct PerceivedElement {
  std::string id;  // "el_{}": the position in the perception's element list
  std::vector<std::string> children;
  std::optional<std::string> name;
  std::optional<std::string> value;
  std::optional<std::string> node_id;  // the "ax_{}" id of the node it was made from
  ElementRole role;
  Bounds bounds;
  float confidence = 0;  // 0..1
  bool enabled = true;
  bool focused = false;
  bool selected = false;
  bool read_only = false;
  bool required = false;
  std::optional<bool> checked;
  std::optional<bool> expanded;
  friend bool operator==(const PerceivedElement&, const PerceivedElement&) = default;
};

struct TextNode {
  std::string text;  // the node's name, untrimmed
  Bounds bounds;
  friend bool operator==(const TextNode&, const TextNode&) = default;
};

struct PageState {
  std::optional<std::string> page_type;  // "login", "checkout" or "search_results"
  bool has_modal = false;
  bool has_cookie_banner = false;
  bool has_error = false;
  bool is_loading = false;
  float scroll_fraction = 0;  // detection leaves it at 0
  friend bool operator==(const PageState&, const PageState&) = default;
};

struct Viewport {
  double scale = 1.0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct PagePerception {
  std::string id;  // a random UUID v4
  std::string url;
  std::vector<PerceivedElement> elements;  // in perception order
  std::vector<TextNode> text_nodes;        // in snapshot order
  std::string fingerprint;                 // 64 lower-case hex digits
  PageState page_state;
  Viewport viewport;
  time::Timestamp timestamp;
};

// One element from one node (its id left empty).
PerceivedElement score_element(const AccessibilityNode& node);
// The candidate nodes as elements, sorted by role group, then y, then x
// (stable; coordinates that do not compare count as equal) and numbered.
std::vector<PerceivedElement> extract_interactive_elements(const PerceptionPipeline& pipeline,
                                                           const std::vector<AccessibilityNode>& nodes);
std::vector<TextNode> extract_text_nodes(const std::vector<AccessibilityNode>& nodes);
PageState detect_page_state(const std::vector<AccessibilityNode>& nodes);
// Assembles the record with a new id, the current time and its fingerprint.
PagePerception build_perception(std::string url, std::vector<PerceivedElement> elements,
                                std::vector<TextNode> text_nodes, PageState state, Viewport viewport);
std::string page_fingerprint(const PagePerception& perception);

// The whole perception of one snapshot. Never fails.
PagePerception perceive_page(const PerceptionPipeline& pipeline, const std::vector<AccessibilityNode>& nodes,
                             std::string url, Viewport viewport);

// The first element whose id is exactly `id`, or null.
const PerceivedElement* find_perceived_element(const PagePerception& perception, std::string_view id);

// What element-id resolution keeps of a perception (see BrowserSession).
std::vector<PerceivedElementRef> element_refs(const PagePerception& perception);

}  // namespace qel::browser
