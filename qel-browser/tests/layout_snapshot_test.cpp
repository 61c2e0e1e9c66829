// Content boxes from a layout snapshot: the arithmetic, and every kind of
// node whose box the snapshot must leave to a box model command. (That the
// boxes equal the box models' is checked against real Chromium in
// chromium_backend_test.)
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "backend/layout_snapshot.hpp"
#include "qel/base/json.hpp"

namespace qel::browser {
namespace {

// The computed styles in the order layout_snapshot_params asks for them.
const std::vector<std::string> kStyleNames = {
    "display",        "transform",    "translate",        "rotate",            "scale",          "zoom",
    "offset-path",    "overflow-x",   "overflow-y",       "content-visibility", "column-count",  "column-width",
    "writing-mode",   "padding-top",  "padding-right",    "padding-bottom",    "padding-left",   "border-top-width",
    "border-right-width", "border-bottom-width", "border-left-width",
};

// Holds a value for each name in kStyleNames, chosen so that a block element with these styles is
// answered, which lets a test state only the style it is about. A name added to kStyleNames needs
// an entry here as well: add() would otherwise find an empty string for it, and reply() would send
// that as -1.
std::map<std::string, std::string> plain_styles() {
  return {{"display", "block"},          {"transform", "none"},       {"translate", "none"},
          {"rotate", "none"},            {"scale", "none"},           {"zoom", "1"},
          {"offset-path", "none"},       {"overflow-x", "visible"},   {"overflow-y", "visible"},
          {"content-visibility", "visible"}, {"column-count", "auto"}, {"column-width", "auto"},
          {"writing-mode", "horizontal-tb"}, {"padding-top", "0px"},   {"padding-right", "0px"},
          {"padding-bottom", "0px"},     {"padding-left", "0px"},     {"border-top-width", "0px"},
          {"border-right-width", "0px"}, {"border-bottom-width", "0px"}, {"border-left-width", "0px"}};
}

// A snapshot reply built node by node: the document, its HTML and BODY
// elements come first (ids 1, 2, 3).
class Snapshot {
 public:
  // The fixed nodes take indices 0, 1 and 2, so tests hang their own nodes under BODY by passing 2
  // as the parent, and the first node a test adds gets index 3. The document itself has no layout
  // entry; HTML and BODY have the default box.
  Snapshot() {
    add(-1, 9, "#document", 1, false);
    add(0, 1, "HTML", 2);
    add(1, 1, "BODY", 3);
  }
  // Adds a node; elements get a layout entry with the plain styles changed
  // by `styles` and the border box `box`, unless `laid_out` is false.
  int add(int parent, int type, const std::string& name, std::int64_t backend_id, bool laid_out = true,
          std::map<std::string, std::string> styles = {}, std::vector<double> box = {0, 0, 100, 20}) {
    // The index is the node's place in nodes_, which is what parentIndex and the layout entries
    // refer to. A parent therefore has to be added before its children, and nodes are never
    // reordered or removed.
    int index = static_cast<int>(nodes_.size());
    nodes_.push_back({parent, type, name, backend_id, {}});
    if (laid_out) {
      auto all = plain_styles();
      // A name that is not in kStyleNames lands in the map but is not copied out by the loop
      // below, so a misspelt style in a test changes nothing and the node stays plain.
      for (auto& [k, v] : styles) all[k] = v;
      std::vector<std::string> values;
      // The values go out by position, in the order of kStyleNames. Nodes that are not elements
      // still get one entry per name, all empty, so that every layout entry has a style list of
      // the same length.
      for (const auto& n : kStyleNames) values.push_back(type == 1 ? all[n] : "");
      layout_.push_back({index, values, box});
    }
    return index;
  }
  // A text node with its value, laid out or not.
  int text(int parent, const std::string& value, std::int64_t backend_id, bool laid_out = true) {
    int index = add(parent, 3, "#text", backend_id, laid_out);
    // Relies on add() having just appended this node, which makes it the last one; add() itself
    // leaves the value empty.
    nodes_.back().value = value;
    return index;
  }
  // A second layout entry for a node (as the anonymous text inside a
  // pseudo-element gets).
  void duplicate_layout(int index) { layout_.push_back({index, layout_.back().styles, {0, 0, 10, 10}}); }
  void scroll(double x, double y) { sx_ = x, sy_ = y; }
  void closed_shadow_root() { closed_ = true; }

  // Turns the node and layout lists into the column form of a reply: one array per property, where
  // entry i of each array belongs to node i, and strings are replaced by indices into a shared
  // table. The table is local, so each call builds it afresh and the snapshot itself stays
  // unchanged.
  json::Value reply() const {
    std::vector<std::string> strings;
    // Gives a string's index in the table, adding it on first use and reusing it after that. With
    // only the three fixed nodes, "#document" is 0, "HTML" 1 and "BODY" 2, then the styles of HTML
    // add "block" as 3 and "none" as 4, which transform, translate, rotate and scale all share. An
    // empty string becomes -1 and takes no place in the table.
    auto at = [&](const std::string& s) -> json::Value {
      if (s.empty()) return json::Value(-1);
      for (std::size_t i = 0; i < strings.size(); ++i) {
        if (strings[i] == s) return json::Value(static_cast<std::int64_t>(i));
      }
      strings.push_back(s);
      return json::Value(static_cast<std::int64_t>(strings.size() - 1));
    };
    json::Array parents, types, names, values, ids;
    for (const auto& n : nodes_) {
      parents.push_back(json::Value(n.parent));
      types.push_back(json::Value(n.type));
      names.push_back(at(n.name));
      values.push_back(at(n.value));
      ids.push_back(json::Value(n.backend_id));
    }
    json::Array layout_nodes, styles, bounds;
    for (const auto& l : layout_) {
      layout_nodes.push_back(json::Value(l.node));
      json::Array values;
      for (const auto& v : l.styles) values.push_back(at(v));
      styles.push_back(json::Value(std::move(values)));
      json::Array rect;
      for (double d : l.box) rect.push_back(json::Value(d));
      bounds.push_back(json::Value(std::move(rect)));
    }
    json::Value nodes;
    nodes.set("parentIndex", json::Value(std::move(parents)));
    nodes.set("nodeType", json::Value(std::move(types)));
    nodes.set("nodeName", json::Value(std::move(names)));
    nodes.set("nodeValue", json::Value(std::move(values)));
    nodes.set("backendNodeId", json::Value(std::move(ids)));
    // A rare property is sent sparsely, as a list of node indices beside a list of values. Index 3
    // is the first node added by the test, so a test that calls closed_shadow_root() must add at
    // least one node.
    if (closed_) {
      json::Value rare;
      rare.set("index", json::Value(json::Array{json::Value(3)}));
      rare.set("value", json::Value(json::Array{at("closed")}));
      nodes.set("shadowRootType", std::move(rare));
    }
    json::Value layout;
    layout.set("nodeIndex", json::Value(std::move(layout_nodes)));
    layout.set("styles", json::Value(std::move(styles)));
    layout.set("bounds", json::Value(std::move(bounds)));
    json::Value doc;
    doc.set("nodes", std::move(nodes));
    doc.set("layout", std::move(layout));
    doc.set("scrollOffsetX", json::Value(sx_));
    doc.set("scrollOffsetY", json::Value(sy_));
    json::Value out;
    out.set("documents", json::Value(json::Array{std::move(doc)}));
    // The table has to be written out last: names, values, styles and the shadow root type all add
    // to it through at(), and a string added after this copy would leave an index pointing past
    // its end.
    json::Array table;
    for (const auto& s : strings) table.push_back(json::Value(s));
    out.set("strings", json::Value(std::move(table)));
    return out;
  }

 private:
  // Filled by position in add(), so the order of the fields matters. The value stays empty except
  // for nodes made by text().
  struct Node {
    int parent, type;
    std::string name;
    std::int64_t backend_id;
    std::string value;
  };
  // One layout entry: the index of its node, the style values in the order of kStyleNames, and the
  // border box as x, y, width and height. Several entries may name the same node.
  struct Layout {
    int node;
    std::vector<std::string> styles;
    std::vector<double> box;
  };
  std::vector<Node> nodes_;
  std::vector<Layout> layout_;
  double sx_ = 0, sy_ = 0;
  bool closed_ = false;
};

TEST(LayoutSnapshot, ContentBoxIsTheBorderBoxLessScrollBordersAndPaddings) {
  Snapshot s;
  s.scroll(0, 30.5);
  s.add(2, 1, "DIV", 10, true,
        {{"padding-top", "2px"}, {"padding-right", "3.5px"}, {"padding-bottom", "4px"}, {"padding-left", "0.015625px"},
         {"border-top-width", "1px"}, {"border-right-width", "2px"}, {"border-bottom-width", "3px"},
         {"border-left-width", "4px"}},
        {10.25, 20, 100, 50});
  // Paddings wider than the box: the content box is empty, never negative.
  s.add(2, 1, "P", 11, true, {{"padding-left", "60px"}, {"padding-right", "60px"}}, {0, 0, 100, 20});
  // The result is keyed by backend node id, not by node index. The count is asserted before each
  // lookup because operator[] would insert a default box for a missing id.
  auto boxes = content_boxes_from_snapshot(s.reply(), true);
  ASSERT_EQ(boxes.count(10), 1u);
  // Comes to x 14.265625, y -7.5, width 90.484375 and height 40. Every input is a multiple of 1/64
  // (0.015625) and so exact in binary, which is why the boxes can be compared with plain equality.
  EXPECT_EQ(boxes[10], (Bounds{10.25 + 4 + 0.015625, 20 - 30.5 + 1 + 2, 100 - 4 - 2 - 0.015625 - 3.5, 50 - 1 - 3 - 2 - 4}));
  ASSERT_EQ(boxes.count(11), 1u);
  // The paddings take 120 from a width of 100, so the width stops at 0 instead of -20. The left
  // edge still moves by the full left padding, to 60, and the height is untouched.
  EXPECT_EQ(boxes[11], (Bounds{60, -30.5, 0, 20}));
}

TEST(LayoutSnapshot, OnlyPlainBoxesAreAnswered) {
  // One element under BODY with its name, style changes and border box. An element that is not
  // answered is simply absent from the result, with no entry that marks it as refused.
  struct Case {
    const char* what;
    std::string name;
    std::map<std::string, std::string> styles;
    std::vector<double> box;
    bool answered;
  };
  // Each refused case departs from a plain block in the respect it names. For the cases between
  // layout units the unit is 1/64 of a pixel: 0.3 would be 19.2 units, so it cannot be an exact
  // layout value, whereas 0.015625 in the test above is exactly one.
  const std::vector<Case> cases = {
      {"a block", "DIV", {}, {0, 0, 100, 20}, true},
      {"a list item", "LI", {{"display", "list-item"}}, {0, 0, 100, 20}, true},
      {"an inline-block button", "BUTTON", {{"display", "inline-block"}, {"padding-left", "6px"}}, {0, 0, 50, 20}, true},
      {"a flex box", "NAV", {{"display", "flex"}}, {0, 0, 100, 20}, true},
      {"a table cell", "TD", {{"display", "table-cell"}}, {0, 0, 100, 20}, false},
      {"an image displayed inline", "IMG", {{"display", "inline"}}, {0, 0, 100, 20}, false},
      {"a form control", "INPUT", {{"display", "inline-block"}}, {0, 0, 100, 20}, false},
      {"a text area", "TEXTAREA", {{"display", "inline-block"}}, {0, 0, 100, 20}, false},
      {"a fieldset", "FIELDSET", {}, {0, 0, 100, 20}, false},
      {"an SVG element", "svg", {}, {0, 0, 100, 20}, false},
      {"a pseudo-element", "::before", {}, {0, 0, 100, 20}, false},
      {"a scroll container", "DIV", {{"overflow-y", "auto"}}, {0, 0, 100, 20}, false},
      {"hidden overflow", "DIV", {{"overflow-x", "hidden"}, {"overflow-y", "hidden"}}, {0, 0, 100, 20}, false},
      {"clipped overflow", "DIV", {{"overflow-x", "clip"}, {"overflow-y", "clip"}}, {0, 0, 100, 20}, true},
      {"a transform", "DIV", {{"transform", "matrix(1, 0, 0, 1, 10, 0)"}}, {0, 0, 100, 20}, false},
      {"a rotation", "DIV", {{"rotate", "15deg"}}, {0, 0, 100, 20}, false},
      {"zoom", "DIV", {{"zoom", "1.5"}}, {0, 0, 100, 20}, false},
      {"columns", "DIV", {{"column-count", "2"}}, {0, 0, 100, 20}, false},
      {"vertical writing", "DIV", {{"writing-mode", "vertical-rl"}}, {0, 0, 100, 20}, false},
      {"lazy content", "SECTION", {{"content-visibility", "auto"}}, {0, 0, 100, 20}, false},
      {"a padding between layout units", "DIV", {{"padding-top", "0.3px"}}, {0, 0, 100, 20}, false},
      {"a padding that is not pixels", "DIV", {{"padding-top", "1em"}}, {0, 0, 100, 20}, false},
      {"a box between layout units", "DIV", {}, {0.3, 0, 100, 20}, false},
      {"an empty box", "DIV", {}, {5, 5, 0, 20}, false},
      {"a box beyond float precision", "DIV", {}, {0, 200000, 100, 20}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Snapshot s;
    s.add(2, 1, c.name, 10, true, c.styles, c.box);
    EXPECT_EQ(content_boxes_from_snapshot(s.reply(), true).count(10), c.answered ? 1u : 0u);
  }
}

TEST(LayoutSnapshot, InlineElementsNeedPlainNamesAndOnlyTextInside) {
  Snapshot s;
  int link = s.add(2, 1, "A", 10, true, {{"display", "inline"}}, {0, 0, 40, 18});
  // The text has a layout entry and the comment below has none; neither counts as an element
  // inside the link, so the link is still answered.
  s.add(link, 3, "#text", 11, true);
  s.add(link, 8, "#comment", 12, false);
  int wrapped = s.add(2, 1, "SPAN", 20, true, {{"display", "inline"}}, {0, 0, 40, 18});
  // Its presence is what rules out the SPAN around it. It is answered itself, since it has nothing
  // inside and an inline parent is no obstacle.
  s.add(wrapped, 1, "B", 21, true, {{"display", "inline"}}, {0, 0, 20, 18});
  auto boxes = content_boxes_from_snapshot(s.reply(), true);
  EXPECT_EQ(boxes.count(10), 1u);
  EXPECT_EQ(boxes.count(11), 0u) << "text is left to its box model (ink overflow)";
  EXPECT_EQ(boxes.count(20), 0u) << "an element inside an inline";
  EXPECT_EQ(boxes.count(21), 1u);
}

TEST(LayoutSnapshot, OutsideListMarkersAreTheirFirstBox) {
  Snapshot s;
  int list = s.add(2, 1, "UL", 10);
  int item = s.add(list, 1, "LI", 11, true, {{"display", "list-item"}}, {40, 0, 100, 18});
  int outside = s.add(item, 1, "::marker", 12, true, {{"display", "inline-block"}}, {31, 0, 7, 18});
  // duplicate_layout() copies the styles of the last layout entry, so it has to come right after
  // the add() of the same node. The second box is {0, 0, 10, 10}, unlike the first, so the check
  // on id 12 shows which of the two was taken.
  s.duplicate_layout(outside);
  int inside_item = s.add(list, 1, "LI", 13, true, {{"display", "list-item"}}, {40, 18, 100, 18});
  // Also has two layout entries, but it is displayed inline and starts at x 40, where its item
  // starts, while the outside marker sits left of its item, from 31 to 38.
  int inside = s.add(inside_item, 1, "::marker", 14, true, {{"display", "inline"}}, {40, 18, 16, 17});
  s.duplicate_layout(inside);
  // Shares its parent and display with the outside marker, yet is to be left out: being an
  // inline-block pseudo-element is not enough for an answer.
  s.add(item, 1, "::before", 15, true, {{"display", "inline-block"}}, {40, 0, 10, 18});
  auto boxes = content_boxes_from_snapshot(s.reply(), true);
  ASSERT_EQ(boxes.count(12), 1u);
  EXPECT_EQ(boxes[12], (Bounds{31, 0, 7, 18}));
  EXPECT_EQ(boxes.count(14), 0u) << "an inside marker is an inline of its own kind";
  EXPECT_EQ(boxes.count(15), 0u);
}

TEST(LayoutSnapshot, AncestorsMustBePlainToo) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> parent_styles;
    bool parent_laid_out;
    bool answered;
  };
  // The scrolling parent differs from the others: a scroll container gets no answer for its own
  // box, as the table of plain boxes shows, but the boxes inside it are still answered. The
  // parent's own box is not checked here.
  const std::vector<Case> cases = {
      {"a plain parent", {}, true, true},
      {"a moved parent", {{"translate", "10px"}}, true, false},
      {"a zoomed parent", {{"zoom", "2"}}, true, false},
      {"a parent in columns", {{"column-width", "100px"}}, true, false},
      {"a parent without a box", {}, false, false},
      {"a scrolling parent", {{"overflow-y", "scroll"}}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Snapshot s;
    // A parent that is not laid out is still in the node list, so the chain of parent indices
    // stays whole and only its layout entry is lacking.
    int parent = s.add(2, 1, "DIV", 10, c.parent_laid_out, c.parent_styles);
    int child = s.add(parent, 1, "DIV", 11);
    // Plain itself and under a plain element, so it is left out only if the check goes further up
    // than the direct parent.
    s.add(child, 1, "P", 12);
    auto boxes = content_boxes_from_snapshot(s.reply(), true);
    EXPECT_EQ(boxes.count(11), c.answered ? 1u : 0u);
    EXPECT_EQ(boxes.count(12), c.answered ? 1u : 0u);
  }
}

// The two buttons have the same name and styles and differ only in id and vertical position. The
// second argument of content_boxes_from_snapshot tells whether paddings are known to be fixed;
// without that, only the first element with a given set of styles is answered here. A closed
// shadow root in the snapshot has the same effect even when the argument is true.
TEST(LayoutSnapshot, SharedStylesNeedFixedPaddings) {
  auto build = [](bool closed) {
    Snapshot s;
    if (closed) s.closed_shadow_root();
    s.add(2, 1, "BUTTON", 10, true, {{"display", "inline-block"}, {"padding-left", "6px"}}, {0, 0, 60, 20});
    s.add(2, 1, "BUTTON", 11, true, {{"display", "inline-block"}, {"padding-left", "6px"}}, {0, 20, 60, 20});
    return s.reply();
  };
  auto fixed = content_boxes_from_snapshot(build(false), true);
  EXPECT_EQ(fixed.count(10), 1u);
  EXPECT_EQ(fixed.count(11), 1u);
  auto unknown = content_boxes_from_snapshot(build(false), false);
  EXPECT_EQ(unknown.count(10), 1u) << "the first element's styles are its own";
  EXPECT_EQ(unknown.count(11), 0u);
  auto closed = content_boxes_from_snapshot(build(true), true);
  EXPECT_EQ(closed.count(10), 1u);
  EXPECT_EQ(closed.count(11), 0u) << "the page script cannot vouch for closed shadow roots";
}

TEST(LayoutSnapshot, UnreadableOrAmbiguousInputAnswersNothing) {
  {
    SCOPED_TRACE("a scroll offset between layout units");
    Snapshot s;
    s.scroll(0, 10.3);
    s.add(2, 1, "DIV", 10);
    // The offset goes into every box, so an unusable one empties the whole result, including HTML
    // and BODY, whose own boxes are plain.
    EXPECT_TRUE(content_boxes_from_snapshot(s.reply(), true).empty());
  }
  {
    SCOPED_TRACE("two layout entries for one node");
    Snapshot s;
    int div = s.add(2, 1, "DIV", 10);
    s.duplicate_layout(div);
    // Only an outside list marker may have two entries; for an ordinary element it is unclear
    // which box is meant, so neither is used.
    EXPECT_EQ(content_boxes_from_snapshot(s.reply(), true).count(10), 0u);
  }
  {
    SCOPED_TRACE("not a snapshot");
    EXPECT_TRUE(content_boxes_from_snapshot(json::Value(), true).empty());
    EXPECT_TRUE(content_boxes_from_snapshot(json::parse(R"({"documents": [], "strings": []})").value(), true).empty());
    // Valid JSON whose columns disagree: two parents but only one node type, name and id.
    // Asserting that it parsed makes sure the empty result comes from the shape and not from a
    // typing slip in the literal.
    auto broken = json::parse(R"({"documents": [{"nodes": {"parentIndex": [-1, 0], "nodeType": [9],
        "nodeName": [0], "backendNodeId": [1]}, "layout": {"nodeIndex": [], "styles": [], "bounds": []}}],
        "strings": ["#document"]})");
    ASSERT_TRUE(broken);
    EXPECT_TRUE(content_boxes_from_snapshot(*broken, true).empty());
  }
}

TEST(LayoutSnapshot, ScriptAnswerIsTrueOnlyForTrue) {
  EXPECT_TRUE(fixed_paddings_answer(json::parse(R"({"result": {"type": "boolean", "value": true}})").value()));
  EXPECT_FALSE(fixed_paddings_answer(json::parse(R"({"result": {"type": "boolean", "value": false}})").value()));
  // The string "true" is not the boolean, and in the next case a reported exception outweighs a
  // value of true.
  EXPECT_FALSE(fixed_paddings_answer(json::parse(R"({"result": {"type": "string", "value": "true"}})").value()));
  EXPECT_FALSE(fixed_paddings_answer(
      json::parse(R"({"result": {"type": "boolean", "value": true}, "exceptionDetails": {"text": "x"}})").value()));
  auto params = fixed_paddings_params(std::chrono::milliseconds(250));
  EXPECT_EQ(params["returnByValue"], json::Value(true));
  // Must be an assertion that stops the test, because the next check dereferences the string.
  ASSERT_TRUE(params["expression"].is_string());
  // The script is called with its budget in milliseconds.
  EXPECT_TRUE(params["expression"].get_string()->ends_with("})(250)")) << *params["expression"].get_string();
}


// The texts whose box models are asked for while the tree is read: laid out,
// not only white space, not inside a pseudo-element; in document order.
TEST(LayoutSnapshot, LaidOutTextNodesAreTheVisibleTextsInOrder) {
  Snapshot s;
  int p = s.add(2, 1, "P", 10);
  s.text(p, "Hello", 11);
  s.text(p, " \t\n ", 12);        // white space only
  s.text(p, "hidden", 13, false);  // no layout object
  int marker = s.add(p, 1, "::marker", 14);
  // Laid out and not blank, like the text in ::after below, so only the pseudo-element above it
  // keeps it off the list.
  s.text(marker, "1. ", 15);
  int after = s.add(p, 1, "::after", 16);
  s.text(after, "more", 17);
  s.add(p, 8, "#comment", 18);
  s.text(2, "\xc2\xa0", 19);  // a no-break space is text
  // The spaces around the word do not matter, as only a value made up wholly of white space is
  // passed over. The expected order follows the node list: 19 hangs under BODY but was added
  // before 20, so it comes first.
  s.text(p, " last ", 20);
  EXPECT_EQ(laid_out_text_nodes(s.reply()), (std::vector<BackendNodeId>{11, 19, 20}));
}

TEST(LayoutSnapshot, UnreadableSnapshotNamesNoTexts) {
  EXPECT_TRUE(laid_out_text_nodes(json::Value()).empty());
  EXPECT_TRUE(laid_out_text_nodes(json::parse(R"({"documents": [], "strings": []})").value()).empty());
  // nodeValue shorter than the node list
  auto broken = json::parse(R"({"documents": [{"nodes": {"parentIndex": [-1, 0], "nodeType": [9, 3],
      "nodeName": [0, 1], "nodeValue": [-1], "backendNodeId": [1, 2]}, "layout": {"nodeIndex": [1]}}],
      "strings": ["#document", "#text"]})");
  ASSERT_TRUE(broken);
  // Node 1 is a text node with a layout entry, but its value is lacking, so the whole snapshot is
  // refused.
  EXPECT_TRUE(laid_out_text_nodes(*broken).empty());
  // string references out of range read as no text
  auto wild = json::parse(R"({"documents": [{"nodes": {"parentIndex": [-1, 7], "nodeType": [9, 3],
      "nodeName": [0, 99], "nodeValue": [-1, 42], "backendNodeId": [1, 2]}, "layout": {"nodeIndex": [1, -3, 8]}}],
      "strings": ["#document"]})");
  ASSERT_TRUE(wild);
  // The table holds one string, so name 99 and value 42 point past its end, as parent 7 and layout
  // nodes -3 and 8 do in a list of two nodes. None of these may be used as an index unchecked.
  EXPECT_TRUE(laid_out_text_nodes(*wild).empty());
}

}  // namespace
}  // namespace qel::browser
