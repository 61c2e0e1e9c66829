// The records of an accessibility snapshot read from Chromium's replies: the
// tree's nodes and a box model's content quad. (The whole snapshot against
// real Chromium is in chromium_backend_test.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/accessibility_tree.hpp"
#include "qel/base/json.hpp"

namespace qel::browser {
namespace {

// A text that does not parse fails the test here but still returns a default value, so the caller
// goes on instead of dereferencing an empty result.
json::Value parse(const char* text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Ids come from the position in the reply with ignored nodes counted: the first two nodes are
// dropped, so the third becomes ax_2. Only a boolean true drops a node; the text "yes" in the last
// one leaves it kept as ax_4.
TEST(AccessibilityTree, KeptNodesInOrderWithTheirPositions) {
  const auto entries = accessibility_entries(parse(R"({"nodes":[
    {"nodeId":"1","ignored":true,"role":{"value":"none"},"backendDOMNodeId":3},
    {"nodeId":"2","ignored":true},
    {"nodeId":"3","ignored":false,"role":{"type":"role","value":"button"},"name":{"value":"OK"},
     "value":{"value":""},"childIds":["4"],"backendDOMNodeId":12},
    {"nodeId":"4","role":{"value":5},"name":{"value":""},"value":{"value":"typed"}},
    {"nodeId":"5","ignored":"yes","role":{"value":""},"backendDOMNodeId":"13"}]})"));
  // Stops the test on a wrong count, since the lines below index up to entries[2].
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].node.id, "ax_2");
  EXPECT_EQ(entries[0].node.role, "button");
  // The child id "4" belongs to the node at position 3, hence ax_3.
  EXPECT_EQ(entries[0].node.children, (std::vector<std::string>{"ax_3"}));
  EXPECT_EQ(entries[0].node.name, "OK");
  // An empty value text counts as no value, and the same goes for the empty name of the next node.
  EXPECT_EQ(entries[0].node.value, std::nullopt);
  EXPECT_EQ(entries[0].dom_node, 12);
  EXPECT_EQ(entries[1].node.id, "ax_3");
  // A role that is not text becomes "unknown", while an empty role text, as in the last node, is
  // kept as it is.
  EXPECT_EQ(entries[1].node.role, "unknown");
  EXPECT_EQ(entries[1].node.name, std::nullopt);
  EXPECT_EQ(entries[1].node.value, "typed");
  EXPECT_EQ(entries[1].dom_node, std::nullopt);
  EXPECT_EQ(entries[2].node.id, "ax_4");
  EXPECT_EQ(entries[2].node.role, "");
  EXPECT_EQ(entries[2].dom_node, std::nullopt) << "a node id in text is no DOM node";
  // A reply without an array of nodes gives an empty list, not an error, whatever its own type is.
  for (const char* reply : {"{}", R"({"nodes":{}})", "[]", "null"}) {
    EXPECT_TRUE(accessibility_entries(parse(reply)).empty()) << reply;
  }
}

// Each kept node as "id: child child ...", in order.
std::vector<std::string> outline(const std::vector<AxTreeEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& [node, dom] : entries) {
    // A node without children ends at the colon, so "ax_1:" in the tables below means an empty
    // child list.
    std::string line = node.id + ":";
    for (const auto& c : node.children) line += " " + c;
    out.push_back(line);
  }
  return out;
}

// Children name kept nodes by their own ids, whatever Chromium numbered them.
TEST(AccessibilityTree, ChildrenNameListedNodes) {
  struct Case {
    const char* what;
    // The array alone; the loop wraps it in the object that a reply has.
    const char* nodes;
    // A kept child reached by two paths is expected twice, as in "ax_0: ax_2 ax_2": once through
    // the ignored node and once directly.
    std::vector<std::string> want;
  };
  // In the second row node 1 names 2 and 5. Node 2 is ignored, so its children take its place: 3
  // gives ax_2, the ignored 4 gives way to 6, which is ax_5, and 7 has nothing to give. Then 5
  // follows as ax_4. The splice stops at kept nodes, so ax_7 stays under ax_5. An ignored node is
  // opened once for the whole tree, which ends cycles and leaves the second parent of a shared
  // ignored node without its children.
  for (const auto& c : std::vector<Case>{
           {"node ids mapped to positions",
            R"([{"nodeId":"10","childIds":["30","20"]},{"nodeId":"20"},{"nodeId":"30"}])",
            {"ax_0: ax_2 ax_1", "ax_1:", "ax_2:"}},
           {"an ignored child gives its kept descendants in order",
            R"([{"nodeId":"1","childIds":["2","5"]},
                {"nodeId":"2","ignored":true,"childIds":["3","4","7"]},
                {"nodeId":"3"},
                {"nodeId":"4","ignored":true,"childIds":["6"]},
                {"nodeId":"5"},
                {"nodeId":"6","childIds":["8"]},
                {"nodeId":"7","ignored":true},
                {"nodeId":"8"}])",
            {"ax_0: ax_2 ax_5 ax_4", "ax_2:", "ax_4:", "ax_5: ax_7", "ax_7:"}},
           {"ids naming no node are dropped",
            R"([{"nodeId":"1","childIds":["99",null,{},true,["2"],"","2"]},{"nodeId":"2"},{"childIds":["1"]}])",
            {"ax_0: ax_1", "ax_1:", "ax_2: ax_0"}},
           {"numbers and their texts name the same node",
            R"([{"nodeId":1,"childIds":["2",3]},{"nodeId":"2"},{"nodeId":"3"}])", {"ax_0: ax_1 ax_2", "ax_1:", "ax_2:"}},
           {"a node is never its own child, directly or through ignored nodes",
            R"([{"nodeId":"1","childIds":["1","2","3"]},{"nodeId":"2","ignored":true,"childIds":["1","3"]},
                {"nodeId":"3","childIds":["3"]}])",
            {"ax_0: ax_2 ax_2", "ax_2:"}},
           {"a cycle of ignored nodes ends",
            R"([{"nodeId":"1","childIds":["2"]},{"nodeId":"2","ignored":true,"childIds":["3","4"]},
                {"nodeId":"3","ignored":true,"childIds":["2","4","3"]},{"nodeId":"4"}])",
            {"ax_0: ax_3 ax_3", "ax_3:"}},
           {"an ignored node is spliced into its first parent only",
            R"([{"nodeId":"1","childIds":["3","3"]},{"nodeId":"2","childIds":["3"]},
                {"nodeId":"3","ignored":true,"childIds":["4"]},{"nodeId":"4"}])",
            {"ax_0: ax_3", "ax_1:", "ax_3:"}},
           {"a node id given twice names its first node",
            R"([{"nodeId":"1","childIds":["2"]},{"nodeId":"2","name":{"value":"first"}},{"nodeId":"2"}])",
            {"ax_0: ax_1", "ax_1:", "ax_2:"}},
           {"ignored parents list nothing",
            R"([{"nodeId":"1","ignored":true,"childIds":["2"]},{"nodeId":"2","childIds":"3"},{"nodeId":"3"}])",
            {"ax_1:", "ax_2:"}},
       }) {
    // The joined text is a temporary that lives until the end of the full expression, so its
    // c_str() stays valid while parse reads it.
    EXPECT_EQ(outline(accessibility_entries(parse((std::string(R"({"nodes":)") + c.nodes + "}").c_str()))), c.want)
        << c.what;
  }
}

// A reply is outside input: a chain of ignored nodes far deeper than any page
// is walked without deepening the stack, and its kept end is found.
TEST(AccessibilityTree, DeepChainOfIgnoredNodes) {
  constexpr int kDepth = 200000;
  json::Array nodes;
  nodes.push_back(json::Value(json::Object{{"nodeId", json::Value("0")},
                                           {"childIds", json::Value(json::Array{json::Value("1")})}}));
  // Nodes 1 to 199999 are ignored and each names the next, so the last of them names the kept node
  // added after the loop. Here number and position agree, which makes the expected child
  // ax_200000.
  for (int i = 1; i < kDepth; ++i) {
    nodes.push_back(json::Value(json::Object{{"nodeId", json::Value(std::to_string(i))},
                                             {"ignored", json::Value(true)},
                                             {"childIds", json::Value(json::Array{json::Value(std::to_string(i + 1))})}}));
  }
  nodes.push_back(json::Value(json::Object{{"nodeId", json::Value(std::to_string(kDepth))}}));
  const auto entries = accessibility_entries(json::Value(json::Object{{"nodes", json::Value(std::move(nodes))}}));
  EXPECT_EQ(outline(entries), (std::vector<std::string>{"ax_0: ax_" + std::to_string(kDepth),
                                                       "ax_" + std::to_string(kDepth) + ":"}));
}

// The content holds four corners as x, y pairs. The expected boxes take x and y from the first
// corner, the width from the second corner's x and the height from the third corner's y: in the
// first row 110 - 10 = 100 and 70 - 20 = 50.
TEST(AccessibilityTree, BoundsFromTheBoxModel) {
  struct Case {
    const char* reply;
    std::optional<Bounds> want;
  };
  // Negative differences become 0, as in the second row, where 10 - 50 would give -40 both ways.
  // An entry that is not a number counts as 0, so "a" gives x 0 and width 3 - 0 = 3. Fewer than
  // eight entries give no box at all.
  for (const auto& c : std::vector<Case>{
           {R"({"model":{"content":[10,20,110,20,110,70,10,70]}})", Bounds{10, 20, 100, 50}},
           {R"({"model":{"content":[50,50,10,50,10,10,50,10]}})", Bounds{50, 50, 0, 0}},
           {R"({"model":{"content":["a",2,3,4,5,9,7,8]}})", Bounds{0, 2, 3, 7}},
           {R"({"model":{"content":[1,2,3,4,5,6,7]}})", std::nullopt},
           {R"({"model":{}})", std::nullopt},
           // The differences overflow: no box rather than an infinite one.
           {R"({"model":{"content":[-1.7e308,0,1.7e308,0,0,1,0,1]}})", std::nullopt},
       }) {
    EXPECT_EQ(bounds_from_box_model(parse(c.reply)), c.want) << c.reply;
  }
}

}  // namespace
}  // namespace qel::browser
