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

json::Value parse(const char* text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(AccessibilityTree, KeptNodesInOrderWithTheirPositions) {
  const auto entries = accessibility_entries(parse(R"({"nodes":[
    {"nodeId":"1","ignored":true,"role":{"value":"none"},"backendDOMNodeId":3},
    {"nodeId":"2","ignored":true},
    {"nodeId":"3","ignored":false,"role":{"type":"role","value":"button"},"name":{"value":"OK"},
     "value":{"value":""},"childIds":["7",8],"backendDOMNodeId":12},
    {"nodeId":"4","role":{"value":5},"name":{"value":""},"value":{"value":"typed"}},
    {"nodeId":"5","ignored":"yes","role":{"value":""},"backendDOMNodeId":"13"}]})"));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].node.id, "ax_2");
  EXPECT_EQ(entries[0].node.role, "button");
  EXPECT_EQ(entries[0].node.children, (std::vector<std::string>{"ax_7", "ax_8"}));
  EXPECT_EQ(entries[0].node.name, "OK");
  EXPECT_EQ(entries[0].node.value, std::nullopt);
  EXPECT_EQ(entries[0].dom_node, 12);
  EXPECT_EQ(entries[1].node.id, "ax_3");
  EXPECT_EQ(entries[1].node.role, "unknown");
  EXPECT_EQ(entries[1].node.name, std::nullopt);
  EXPECT_EQ(entries[1].node.value, "typed");
  EXPECT_EQ(entries[1].dom_node, std::nullopt);
  EXPECT_EQ(entries[2].node.id, "ax_4");
  EXPECT_EQ(entries[2].node.role, "");
  EXPECT_EQ(entries[2].dom_node, std::nullopt) << "a node id in text is no DOM node";
  for (const char* reply : {"{}", R"({"nodes":{}})", "[]", "null"}) {
    EXPECT_TRUE(accessibility_entries(parse(reply)).empty()) << reply;
  }
}

TEST(AccessibilityTree, BoundsFromTheBoxModel) {
  struct Case {
    const char* reply;
    std::optional<Bounds> want;
  };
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
