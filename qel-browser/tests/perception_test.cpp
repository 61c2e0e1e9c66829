// Page perception over accessibility snapshots: candidates, scores, order and
// numbering, text nodes, page state and the fingerprint.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "qel/browser/perception.hpp"

namespace qel::browser {
namespace {

// Feeds hand-built accessibility nodes to the perception code and compares exact results. node()
// makes one snapshot entry and perceive() sends a list of them through perceive_page with a
// default pipeline and a fixed viewport, so the full-page tests differ in their nodes and, for the
// fingerprint, their URL. Roles, text nodes and page state are also tested through their own
// functions, without the pipeline. The tests share no changing state, so they can run in any
// order.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Fields not set here keep their defaults, which the score rows below show to be visible and
// enabled. A test that needs another state changes the returned node.
AccessibilityNode node(std::string id, std::string role, std::optional<std::string> name, Bounds b) {
  AccessibilityNode n;
  n.id = std::move(id);
  n.role = std::move(role);
  n.name = std::move(name);
  n.bounds = b;
  return n;
}

PagePerception perceive(const std::vector<AccessibilityNode>& nodes, std::string url = "http://h/") {
  return perceive_page(PerceptionPipeline{}, nodes, std::move(url), Viewport{1.0, 1280, 720});
}

// Matching ignores case but is otherwise exact: "PushButton" is a button, while " button" with its
// leading space is not. A role outside the table keeps its lower-cased text after "other:", so an
// empty role gives just "other:".
TEST(Perception, RoleTable) {
  struct Row {
    const char* role;
    const char* text;
    // Group 0 is sorted ahead of group 1 when elements are numbered, whatever their positions; see
    // OrderAndNumbering.
    int group;
  };
  const Row rows[] = {
      {"button", "button", 0},        {"PushButton", "button", 0},         {"link", "link", 0},
      {"WebLink", "link", 0},         {"textbox", "text_input", 0},        {"searchfield", "text_input", 0},
      {"combobox", "text_input", 0},  {"checkbox", "checkbox", 0},         {"RadioButton", "radio", 0},
      {"listbox", "dropdown", 0},     {"popupbutton", "dropdown", 0},      {"menu", "menu", 1},
      {"menubar", "menu", 1},         {"menuitemcheckbox", "menu_item", 0}, {"tabitem", "tab", 0},
      {"alertdialog", "dialog", 1},   {"img", "image", 1},                 {"StaticText", "text", 1},
      {"heading", "text", 1},         {"WebArea", "container", 1},         {"generic", "container", 1},
      {"list", "list", 1},            {"listitem", "list_item", 1},        {"grid", "table", 1},
      {"row", "table_row", 1},        {"gridcell", "table_cell", 1},       {"toolbar", "toolbar", 1},
      {"Navigation", "other:navigation", 1}, {"", "other:", 1},            {" button", "other: button", 1},
      // Full Unicode lower-casing: the dotted capital I becomes "i" and a combining dot.
      {"L\u0130NK", "other:li\u0307nk", 1},
  };
  for (const Row& row : rows) {
    ElementRole r = classify_ax_role(row.role);
    EXPECT_EQ(r.as_str(), row.text) << row.role;
    EXPECT_EQ(r.group(), row.group) << row.role;
  }
}

// An empty snapshot is a valid page rather than an error: it has the default state and a
// fingerprint that can be computed in advance.
TEST(Perception, EmptySnapshot) {
  auto p = perceive({});
  EXPECT_TRUE(p.elements.empty());
  EXPECT_TRUE(p.text_nodes.empty());
  EXPECT_EQ(p.page_state, PageState{});
  // SHA-256 of "mo:false,co:false,er:false,lo:false,sc:0.00,ty:none".
  EXPECT_EQ(p.fingerprint, "234acaf819081c74292eb7f55d126bd7c7bd7eac6276613c17492578546d39e4");
  EXPECT_EQ(p.url, "http://h/");
  // The id is a UUID in its 36-character text form; index 14 starts the third group (8 + 1 + 4 +
  // 1) and holds the version digit.
  EXPECT_EQ(p.id.size(), 36u);
  EXPECT_EQ(p.id[14], '4');
  // Equal input still gives a new id, so only the fingerprint can tell whether two perceptions
  // match.
  EXPECT_NE(perceive({}).id, p.id);
}

// The expected score starts at 0.95 with a name or 0.9 without. A visible node gains 0.02; a side
// under ten pixels costs 0.1; being disabled, lying at exactly (0, 0), and having a container or
// unknown role cost 0.05 each.
TEST(Perception, CandidatesAndScores) {
  struct Row {
    const char* what;
    AccessibilityNode node;
    bool candidate;
    // Compared exactly as a float, so keep the order of the terms in the rows: regrouping float
    // additions can change the last bit.
    float confidence;
  };
  // Disabled and hidden nodes stay candidates. The first loses 0.05 and is reported as not
  // enabled; the second merely misses the 0.02 for being visible.
  auto disabled = node("ax_1", "button", "B", {20, 30, 50, 40});
  disabled.disabled = true;
  auto hidden = node("ax_1", "button", "B", {20, 30, 50, 40});
  hidden.visible = false;
  // A side of 0.99 drops the node while 1 by 1 keeps it. Comparisons with NaN are false, so a NaN
  // size is neither under one pixel nor under ten and gets the full score. Containers without a
  // name are dropped, but an unnamed unknown role is kept.
  const Row rows[] = {
      {"narrower than one pixel", node("ax_1", "Button", "Go", {20, 30, 0.5, 40}), false, 0},
      {"lower than one pixel", node("ax_1", "Button", "Go", {20, 30, 40, 0.99}), false, 0},
      {"exactly one pixel", node("ax_1", "Button", "Go", {20, 30, 1, 1}), true, 0.95f + 0.02f - 0.1f},
      {"narrower than ten", node("ax_1", "Button", "Go", {20, 30, 5, 40}), true, 0.95f + 0.02f - 0.1f},
      {"named and large", node("ax_1", "button", "Go", {20, 30, 50, 40}), true, 0.95f + 0.02f},
      {"unnamed", node("ax_1", "button", std::nullopt, {20, 30, 50, 40}), true, 0.9f + 0.02f},
      {"not visible", hidden, true, 0.95f},
      {"disabled", disabled, true, 0.95f + 0.02f - 0.05f},
      {"at the origin", node("ax_1", "link", "L", {0, 0, 50, 40}), true, 0.95f + 0.02f - 0.05f},
      {"only x at zero", node("ax_1", "link", "L", {0, 3, 50, 40}), true, 0.95f + 0.02f},
      {"unnamed generic", node("ax_1", "generic", std::nullopt, {5, 5, 50, 40}), false, 0},
      {"unnamed Section", node("ax_1", "Section", std::nullopt, {5, 5, 50, 40}), false, 0},
      {"named generic", node("ax_1", "generic", "Main", {5, 5, 50, 40}), true, 0.95f + 0.02f - 0.05f},
      {"unnamed other role", node("ax_1", "navigation", std::nullopt, {5, 5, 50, 40}), true, 0.9f + 0.02f - 0.05f},
      {"everything against it", node("ax_1", "div", "d", {0, 0, 2, 2}), true, 0.95f + 0.02f - 0.1f - 0.05f - 0.05f},
      {"NaN size passes", node("ax_1", "button", "N", {1, 1, kNaN, kNaN}), true, 0.95f + 0.02f},
  };
  for (const Row& row : rows) {
    auto p = perceive({row.node});
    // This must stop the test on a mismatch, because elements[0] is read next.
    ASSERT_EQ(p.elements.size(), row.candidate ? 1u : 0u) << row.what;
    if (!row.candidate) continue;
    const auto& e = p.elements[0];
    EXPECT_EQ(e.confidence, row.confidence) << row.what;
    EXPECT_EQ(e.id, "el_0");
    EXPECT_EQ(e.node_id, std::optional<std::string>("ax_1"));
    EXPECT_EQ(e.enabled, !row.node.disabled);
    EXPECT_EQ(e.name, row.node.name);
    EXPECT_FALSE(e.checked);
    EXPECT_FALSE(e.expanded);
  }
}

// Elements are sorted by group, then y, then x, and numbered afterwards. "Title" has the smallest
// y but comes last because a heading is in group 1; "Left" precedes "Right" at the same y because
// 5 is less than 10. "Far down" at y 900 is kept although the viewport is 720 high.
TEST(Perception, OrderAndNumbering) {
  auto p = perceive({
      node("ax_0", "heading", "Title", {10, 10, 200, 30}),
      node("ax_1", "button", "Right", {10, 50, 40, 20}),
      node("ax_2", "button", "Left", {5, 50, 40, 20}),
      node("ax_3", "link", "Far down", {10, 900, 40, 20}),
      node("ax_4", "textbox", "Top", {300, 20, 40, 20}),
  });
  std::vector<std::string> order;
  for (const auto& e : p.elements) order.push_back(e.id + "=" + *e.name);
  EXPECT_EQ(order, (std::vector<std::string>{"el_0=Top", "el_1=Left", "el_2=Right", "el_3=Far down", "el_4=Title"}));
  // The node id still leads back to the snapshot entry after sorting: el_1 is the third node
  // given, ax_2.
  EXPECT_EQ(p.elements[1].node_id, std::optional<std::string>("ax_2"));
  ASSERT_NE(find_perceived_element(p, "el_3"), nullptr);
  EXPECT_EQ(find_perceived_element(p, "el_3")->node_id, std::optional<std::string>("ax_3"));
  // With five elements el_5 is one past the end. Lookup is case-sensitive and takes element ids,
  // not node ids.
  EXPECT_EQ(find_perceived_element(p, "el_5"), nullptr);
  EXPECT_EQ(find_perceived_element(p, "EL_3"), nullptr);
  EXPECT_EQ(find_perceived_element(p, "ax_3"), nullptr);
  auto refs = element_refs(p);
  ASSERT_EQ(refs.size(), 5u);
  EXPECT_EQ(refs[4].id, "el_4");
  EXPECT_EQ(refs[4].node_id, std::optional<std::string>("ax_0"));
}

// Numbering starts at zero, so an id equal to the element count must find nothing.
TEST(Perception, ThreeElementsHaveNoFourth) {
  auto p = perceive({node("ax_0", "button", "a", {1, 1, 20, 20}), node("ax_1", "button", "b", {1, 2, 20, 20}),
                     node("ax_2", "button", "c", {1, 3, 20, 20})});
  EXPECT_EQ(find_perceived_element(p, "el_3"), nullptr);
  EXPECT_NE(find_perceived_element(p, "el_2"), nullptr);
}

// In each pair at least one y and at least one x is NaN, so neither coordinate can put one before
// the other. The sort has to treat them as equal and be stable to keep a, b, c.
TEST(Perception, CoordinatesThatDoNotCompareKeepSnapshotOrder) {
  auto p = perceive({node("ax_0", "button", "a", {kNaN, kNaN, 20, 20}), node("ax_1", "button", "b", {1, kNaN, 20, 20}),
                     node("ax_2", "button", "c", {kNaN, 5, 20, 20})});
  std::vector<std::string> names;
  for (const auto& e : p.elements) names.push_back(*e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
}

// A text node needs a text role, a name, and a width and height above zero.
TEST(Perception, TextNodes) {
  struct Row {
    AccessibilityNode node;
    bool text_node;
  };
  // The name is kept untrimmed, as " Hello " shows. A label of 0.5 by 0.5 counts here, although
  // the pipeline would drop it as an element. A NaN width fails this test, while it passes the
  // candidate size test, so the two checks can't share one condition.
  const Row rows[] = {
      {node("ax_0", "STATICTEXT", " Hello ", {1, 1, 10, 10}), true},
      {node("ax_0", "label", "L", {0, 0, 0.5, 0.5}), true},
      {node("ax_0", "heading", "H", {1, 1, 10, 0}), false},
      {node("ax_0", "heading", std::nullopt, {1, 1, 10, 10}), false},
      {node("ax_0", "heading", "H", {1, 1, kNaN, 10}), false},
      {node("ax_0", "paragraph", "P", {1, 1, 10, 10}), false},
  };
  for (const Row& row : rows) {
    auto t = extract_text_nodes({row.node});
    ASSERT_EQ(t.size(), row.text_node ? 1u : 0u) << row.node.role << " " << row.node.name.value_or("-");
    if (row.text_node) {
      EXPECT_EQ(t[0], (TextNode{*row.node.name, row.node.bounds}));
    }
  }
}

// The expected values stand in this order: page type, dialog, cookie banner, error, loading, and a
// last number that stays 0 here.
TEST(Perception, PageState) {
  struct Row {
    const char* what;
    std::vector<AccessibilityNode> nodes;
    PageState expected;
  };
  // The bounds are left at their default because the state is read from roles and names. A bare
  // node has no name, so its role alone must set the flag.
  auto named = [](std::string role, std::string name) { return node("ax_0", std::move(role), std::move(name), {}); };
  auto bare = [](std::string role) { return node("ax_0", std::move(role), std::nullopt, {}); };
  // Names match by part and without regard to case, as in "Login FAILED". The first node that
  // implies a page type decides it: "Password" before "Checkout" gives login, "Place order" before
  // "Sign in" gives checkout. Flags add up, so a plain button after a dialog leaves the dialog
  // flag set.
  const Row rows[] = {
      {"dialog", {bare("Dialog")}, {std::nullopt, true, false, false, false, 0}},
      {"sheet", {bare("sheet")}, {std::nullopt, true, false, false, false, 0}},
      {"cookie banner", {named("button", "Accept all cookies")}, {std::nullopt, false, true, false, false, 0}},
      {"consent", {named("region", "CONSENT")}, {std::nullopt, false, true, false, false, 0}},
      {"alert", {bare("alert")}, {std::nullopt, false, false, true, false, 0}},
      {"failed", {named("text", "Login FAILED")}, {std::nullopt, false, false, true, false, 0}},
      {"progressbar", {bare("ProgressBar")}, {std::nullopt, false, false, false, true, 0}},
      {"spinner", {named("img", "Spinner")}, {std::nullopt, false, false, false, true, 0}},
      {"login decides first", {named("textbox", "Password"), named("button", "Checkout")},
       {std::string("login"), false, false, false, false, 0}},
      {"checkout", {named("button", "Place order"), named("link", "Sign in")},
       {std::string("checkout"), false, false, false, false, 0}},
      {"search results", {named("heading", "12 results for shoes")},
       {std::string("search_results"), false, false, false, false, 0}},
      {"log in", {named("link", "Log In")}, {std::string("login"), false, false, false, false, 0}},
      {"flags never go back", {bare("dialog"), bare("button")}, {std::nullopt, true, false, false, false, 0}},
  };
  for (const Row& row : rows) EXPECT_EQ(detect_page_state(row.nodes), row.expected) << row.what;
}

// The fingerprint follows the elements' roles, names and order and the page's text, not the URL,
// values, children or exact positions.
TEST(Perception, Fingerprint) {
  const std::vector<AccessibilityNode> base = {node("ax_0", "button", "OK", {10, 10, 40, 20}),
                                               node("ax_1", "statictext", "Hello", {10, 40, 40, 20})};
  auto p = perceive(base);
  // One element (the button; the text is an element too, of group 1) ...
  ASSERT_EQ(p.elements.size(), 2u);
  // ... so compute the same bytes by hand for a snapshot with the button only and one text node.
  auto only_button = perceive({base[0]});
  // page_fingerprint reads the struct as it is now, so replacing the text nodes by hand changes
  // its result without a new perception.
  only_button.text_nodes = {TextNode{"Hello", {}}};
  EXPECT_EQ(page_fingerprint(only_button), "104ad7a697ee453510b825b09678f590fef765add8c60239e7a816918cfba7b6");

  auto same = [&](std::vector<AccessibilityNode> nodes, std::string url = "http://h/") {
    return perceive(nodes, url).fingerprint == p.fingerprint;
  };
  auto changed = base;
  changed[0].value = "typed";
  changed[0].children = {"ax_9"};
  // The moved button still passes the size limits and stays ahead of the text, so the element list
  // keeps its order.
  changed[0].bounds = {11, 12, 41, 21};
  EXPECT_TRUE(same(changed, "http://other/"));
  changed = base;
  changed[0].name = "Okay";
  EXPECT_FALSE(same(changed));
  changed = base;
  changed[0].bounds = {10, 10, 0.5, 20};  // fails the size test
  EXPECT_FALSE(same(changed));
  changed = base;
  changed[1].role = "button";  // the order of the elements changes
  // Both nodes are now in group 0, where y 5 sorts before y 10. The changed node also stops being
  // a text node.
  changed[1].bounds = {10, 5, 40, 20};
  EXPECT_FALSE(same(changed));
}

}  // namespace
}  // namespace qel::browser
