/*
 * Turns a snapshot of accessibility nodes into a perception of the page: scored and ordered
 * elements, the page's text, and a guess at its state. Three independent passes over the same
 * nodes make these parts, which are then joined, given a fresh id and a time, and hashed into a
 * fingerprint. Roles and names are matched in lower case throughout. Element ids are handed out
 * after sorting, so each is a position in that one perception's order.
 */
#include "qel/browser/perception.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "qel/base/id.hpp"
#include "qel/base/text.hpp"

namespace qel::browser {

namespace {

// The roles member only refers to its array of names. For the rows of kRoles that array lasts as
// long as the table; a row built in passing and copied out would be left pointing at a dead array.
struct RoleRow {
  RoleKind kind;
  std::string_view name;
  std::initializer_list<std::string_view> roles;
};

// Each role of the accessibility tree that has a kind of its own, after lower-casing.
const RoleRow kRoles[] = {
    {RoleKind::button, "button", {"button", "pushbutton"}},
    {RoleKind::link, "link", {"link", "weblink"}},
    {RoleKind::text_input, "text_input", {"textbox", "textarea", "combobox", "textfield", "searchfield"}},
    {RoleKind::checkbox, "checkbox", {"checkbox"}},
    {RoleKind::radio, "radio", {"radio", "radiobutton"}},
    {RoleKind::dropdown, "dropdown", {"select", "listbox", "popupbutton"}},
    {RoleKind::menu, "menu", {"menu", "menubar"}},
    {RoleKind::menu_item, "menu_item", {"menuitem", "menuitemradio", "menuitemcheckbox"}},
    {RoleKind::tab, "tab", {"tab", "tabitem"}},
    {RoleKind::dialog, "dialog", {"dialog", "sheet", "alertdialog"}},
    {RoleKind::image, "image", {"img", "image"}},
    {RoleKind::text, "text", {"label", "heading", "statictext"}},
    {RoleKind::container, "container", {"div", "group", "generic", "section", "webarea"}},
    {RoleKind::list, "list", {"list"}},
    {RoleKind::list_item, "list_item", {"listitem"}},
    {RoleKind::table, "table", {"table", "grid"}},
    {RoleKind::table_row, "table_row", {"row", "tablerow"}},
    {RoleKind::table_cell, "table_cell", {"cell", "gridcell", "tablecell"}},
    {RoleKind::toolbar, "toolbar", {"toolbar"}},
};

// Repeats the names in the container row of kRoles; a name added to one list but not the other
// would be classified as a container yet not filtered as one, or the reverse.
bool is_container_role(std::string_view lower) {
  return lower == "div" || lower == "group" || lower == "generic" || lower == "section" || lower == "webarea";
}

// Plain substring search, so "cookie" is also found in "cookies". An empty text matches none of
// the needles used here, which is how nodes without a name fall through.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// Writes the high half of each byte first: 0xa5 becomes "a5".
std::string hex(const unsigned char* bytes, unsigned n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

const char* tf(bool b) { return b ? "true" : "false"; }
// Keeps three states apart, so an element with no checked state hashes differently from one that
// is unchecked.
const char* tfn(const std::optional<bool>& b) { return b ? tf(*b) : "none"; }

}  // namespace

std::string ElementRole::as_str() const {
  if (kind == RoleKind::other) return "other:" + other;
  // The kind is used as the row number, so the rows of kRoles must stand in the order of
  // RoleKind's enumerators, starting at 0. The kind other has no row and must be dealt with before
  // this line.
  return std::string(kRoles[static_cast<int>(kind)].name);
}

// The first sort key for elements: 0 for the kinds a user clicks or fills in, 1 for the rest, so
// the former come first and get the lowest ids.
int ElementRole::group() const noexcept {
  switch (kind) {
    case RoleKind::button:
    case RoleKind::link:
    case RoleKind::text_input:
    case RoleKind::checkbox:
    case RoleKind::radio:
    case RoleKind::dropdown:
    case RoleKind::menu_item:
    case RoleKind::tab:
      return 0;
    default:
      return 1;
  }
}

// Needs a whole-name match, not a substring: "MenuItemRadio" becomes menu_item, while "slider" is
// in no row and becomes other, keeping its lower-cased text so that as_str can give
// "other:slider".
ElementRole classify_ax_role(std::string_view role) {
  std::string lower = text::to_lower(role);
  for (const auto& row : kRoles) {
    for (auto r : row.roles) {
      if (r == lower) return ElementRole{row.kind, {}};
    }
  }
  return ElementRole{RoleKind::other, std::move(lower)};
}

// Single-precision arithmetic, in this order: a named node starts higher;
// visible adds, disabled, small, at the origin and container-like subtract.
PerceivedElement score_element(const AccessibilityNode& node) {
  PerceivedElement e;
  e.role = classify_ax_role(node.role);
  // A visible, named button of 100 by 30 at (10, 20) gets 0.95 + 0.02 = 0.97. An unnamed,
  // invisible, disabled group of no size at the origin gets 0.9 - 0.05 - 0.1 - 0.05 - 0.05 = 0.65.
  // One side under 10 is enough for the size penalty, which is taken once.
  float c = node.name ? 0.95f : 0.9f;
  if (node.visible) c += 0.02f;
  if (node.disabled) c -= 0.05f;
  if (node.bounds.width < 10.0 || node.bounds.height < 10.0) c -= 0.1f;
  if (node.bounds.x == 0.0 && node.bounds.y == 0.0) c -= 0.05f;
  if (e.role.kind == RoleKind::container || e.role.kind == RoleKind::other) c -= 0.05f;
  // The present weights stay between about 0.65 and 0.97; the two clamps keep the result within 0
  // to 1 should the weights change.
  c = std::max(c, 0.0f);
  c = std::min(c, 1.0f);
  e.confidence = c;
  e.children = node.children;
  e.name = node.name;
  e.value = node.value;
  e.node_id = node.id;
  e.bounds = node.bounds;
  e.enabled = !node.disabled;
  e.focused = node.focused;
  return e;
}

// Filters, scores, sorts, then numbers the nodes. Despite its name it also keeps non-interactive
// ones, such as headings and named containers; they are only sorted behind the interactive ones.
std::vector<PerceivedElement> extract_interactive_elements(const PerceptionPipeline& pipeline,
                                                           const std::vector<AccessibilityNode>& nodes) {
  std::vector<PerceivedElement> out;
  for (const auto& node : nodes) {
    // A NaN size compares false and so is not skipped here.
    if (pipeline.min_size > node.bounds.width || pipeline.min_size > node.bounds.height) continue;
    // Drops bare layout boxes. Only container roles are tested, so an unnamed button or a node of
    // unknown role stays.
    if (!node.name && is_container_role(text::to_lower(node.role))) continue;
    out.push_back(score_element(node));
  }
  // Coordinates that do not compare (NaN) count as equal: each key answers
  // "less" only when it truly is, so such elements keep their snapshot order.
  std::stable_sort(out.begin(), out.end(), [](const PerceivedElement& a, const PerceivedElement& b) {
    // Group first, then top to bottom, then left to right: a heading at y 10, a link at y 20 and a
    // button at y 50 come out as link, button, heading.
    if (a.role.group() != b.role.group()) return a.role.group() < b.role.group();
    if (a.bounds.y < b.bounds.y) return true;
    if (b.bounds.y < a.bounds.y) return false;
    return a.bounds.x < b.bounds.x;
  });
  // Must follow the sort, as the id is the final position: in the example above the link is el_0
  // and the heading el_2.
  for (size_t i = 0; i < out.size(); ++i) out[i].id = "el_" + std::to_string(i);
  return out;
}

std::vector<TextNode> extract_text_nodes(const std::vector<AccessibilityNode>& nodes) {
  std::vector<TextNode> out;
  for (const auto& node : nodes) {
    // Written as "not greater than zero" so that a NaN size is rejected too, unlike in the element
    // filter.
    if (!node.name || !(node.bounds.width > 0) || !(node.bounds.height > 0)) continue;
    const std::string lower = text::to_lower(node.role);
    // These are the roles of the text row in kRoles. Such a node may also be listed as an element,
    // since the two passes don't exclude each other.
    if (lower == "label" || lower == "heading" || lower == "statictext") out.push_back({*node.name, node.bounds});
  }
  return out;
}

// Flags start from their defaults and are only ever raised, so a single matching node anywhere in
// the snapshot is enough and node order doesn't matter to them.
PageState detect_page_state(const std::vector<AccessibilityNode>& nodes) {
  PageState s;
  for (const auto& node : nodes) {
    const std::string role = text::to_lower(node.role);
    const std::string name = node.name ? text::to_lower(*node.name) : std::string();
    if (role == "dialog" || role == "alertdialog" || role == "sheet") s.has_modal = true;
    if (contains_any(name, {"cookie", "consent", "accept all"})) s.has_cookie_banner = true;
    if (role == "alert" || contains_any(name, {"error", "failed"})) s.has_error = true;
    if (role == "progressbar" || contains_any(name, {"loading", "spinner"})) s.is_loading = true;
    // Here order does matter: the first node that matches decides the page type, and within one
    // name login is tried before checkout, so "Sign in to checkout" gives "login".
    if (!s.page_type) {
      if (contains_any(name, {"sign in", "log in", "password"})) {
        s.page_type = "login";
      } else if (contains_any(name, {"checkout", "payment", "place order"})) {
        s.page_type = "checkout";
      } else if (contains_any(name, {"search results", "results for"})) {
        s.page_type = "search_results";
      }
    }
  }
  return s;
}

// SHA-256 over what an agent sees: per element its id, role, name and
// flags; the text nodes' texts; the page state. Ids, the URL, viewport,
// timestamp, bounds, values, children and confidence stay out, so an
// unchanged page gives the same fingerprint.
std::string page_fingerprint(const PagePerception& p) {
  std::string data;
  for (const auto& e : p.elements) {
    data += e.id;
    data += e.role.as_str();
    if (e.name) data += *e.name;
    data += "en:";
    data += tf(e.enabled);
    data += ",fo:";
    data += tf(e.focused);
    data += ",se:";
    data += tf(e.selected);
    data += ",ch:";
    data += tfn(e.checked);
    data += ",ex:";
    data += tfn(e.expanded);
    data += ",ro:";
    data += tf(e.read_only);
    data += ",rq:";
    data += tf(e.required);
  }
  for (const auto& t : p.text_nodes) data += t.text;
  char scroll[64];
  // Two decimals make the fingerprint ignore tiny scroll changes: 0.251 and 0.254 both become
  // "0.25".
  std::snprintf(scroll, sizeof scroll, "%.2f", static_cast<double>(p.page_state.scroll_fraction));
  const auto& s = p.page_state;
  data += std::string("mo:") + tf(s.has_modal) + ",co:" + tf(s.has_cookie_banner) + ",er:" + tf(s.has_error) +
          ",lo:" + tf(s.is_loading) + ",sc:" + scroll + ",ty:" + (s.page_type ? *s.page_type : "none");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  // A SHA-256 digest has 32 bytes, so the fingerprint is 64 hex digits.
  return hex(digest, len);
}

PagePerception build_perception(std::string url, std::vector<PerceivedElement> elements,
                                std::vector<TextNode> text_nodes, PageState state, Viewport viewport) {
  PagePerception p;
  p.id = uuid_v4();
  p.url = std::move(url);
  p.elements = std::move(elements);
  p.text_nodes = std::move(text_nodes);
  p.page_state = std::move(state);
  p.viewport = viewport;
  p.timestamp = time::now();
  // Must come after the elements, text nodes and page state are in place, since the hash reads
  // them from p.
  p.fingerprint = page_fingerprint(p);
  return p;
}

PagePerception perceive_page(const PerceptionPipeline& pipeline, const std::vector<AccessibilityNode>& nodes,
                             std::string url, Viewport viewport) {
  auto elements = extract_interactive_elements(pipeline, nodes);
  auto texts = extract_text_nodes(nodes);
  auto state = detect_page_state(nodes);
  return build_perception(std::move(url), std::move(elements), std::move(texts), std::move(state), viewport);
}

// The pointer refers into the perception's own vector: it is valid only while that perception
// lives and its elements are not changed. Null when no element has the id.
const PerceivedElement* find_perceived_element(const PagePerception& perception, std::string_view id) {
  for (const auto& e : perception.elements) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

// Pairs each positional id with the id of the accessibility node behind it, in element order, so
// that an "el_" id can be traced back to its node.
std::vector<PerceivedElementRef> element_refs(const PagePerception& perception) {
  std::vector<PerceivedElementRef> out;
  out.reserve(perception.elements.size());
  for (const auto& e : perception.elements) out.push_back({e.id, e.node_id});
  return out;
}

}  // namespace qel::browser
