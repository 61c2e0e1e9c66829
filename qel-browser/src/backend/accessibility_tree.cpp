#include "backend/accessibility_tree.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <utility>

namespace qel::browser {

namespace {

std::optional<std::string> nonempty_text(const json::Value& v) {
  auto s = v["value"].get_string();
  if (!s || s->empty()) return std::nullopt;
  return *s;
}

// A node id of the reply as text: Chromium sends strings, and a number is
// read as its JSON text so that 7 and "7" name the same node. Anything else
// names no node.
std::optional<std::string> id_text(const json::Value& id) {
  if (auto s = id.get_string()) return *s;
  if (id.is_number()) return json::to_string(id);
  return std::nullopt;
}

// Turns Chromium's child node ids into the ids of listed (kept) nodes. An
// ignored child stands for its kept descendants, spliced in in order; an id
// that names no node of the reply is dropped. The reply comes from outside,
// so nothing here trusts it to be a tree: each ignored node is spliced into
// one parent at most (in a tree it has only one), which bounds the work by
// the number of child ids and ends every cycle; a node is never its own child.
class ChildIds {
 public:
  explicit ChildIds(const json::Array& nodes) : nodes_(nodes), spliced_(nodes.size(), 0) {
    position_.reserve(nodes.size());
    // A node id given twice names its first node.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (auto id = id_text(nodes[i]["nodeId"])) position_.emplace(std::move(*id), i);
    }
  }

  std::vector<std::string> of(std::size_t parent) {
    std::vector<std::string> out;
    // Child lists still to walk, innermost last: a deep chain of ignored
    // nodes must not deepen the call stack.
    std::vector<std::pair<const json::Array*, std::size_t>> walk;
    if (const json::Array* kids = nodes_[parent]["childIds"].get_array()) walk.emplace_back(kids, 0);
    while (!walk.empty()) {
      auto& [kids, next] = walk.back();
      if (next == kids->size()) {
        walk.pop_back();
        continue;
      }
      const auto id = id_text((*kids)[next++]);
      if (!id) continue;
      auto found = position_.find(*id);
      if (found == position_.end() || found->second == parent) continue;
      const std::size_t child = found->second;
      if (!ignored(child)) {
        out.push_back("ax_" + std::to_string(child));
      } else if (!spliced_[child]) {
        spliced_[child] = 1;
        if (const json::Array* grandkids = nodes_[child]["childIds"].get_array()) walk.emplace_back(grandkids, 0);
      }
    }
    return out;
  }

  bool ignored(std::size_t i) const { return nodes_[i]["ignored"].get_bool().value_or(false); }

 private:
  const json::Array& nodes_;
  std::unordered_map<std::string, std::size_t> position_;
  std::vector<char> spliced_;
};

}  // namespace

std::vector<AxTreeEntry> accessibility_entries(const json::Value& reply) {
  std::vector<AxTreeEntry> out;
  const json::Array* nodes = reply["nodes"].get_array();
  if (!nodes) return out;
  ChildIds children(*nodes);
  for (std::size_t i = 0; i < nodes->size(); ++i) {
    const json::Value& n = (*nodes)[i];
    if (children.ignored(i)) continue;
    AxTreeEntry e;
    AccessibilityNode& node = e.node;
    node.id = "ax_" + std::to_string(i);
    const json::Value& role = n["role"]["value"];
    node.role = role.get_string() ? *role.get_string() : "unknown";
    node.children = children.of(i);
    node.name = nonempty_text(n["name"]);
    node.value = nonempty_text(n["value"]);
    e.dom_node = n["backendDOMNodeId"].get_i64();
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<Bounds> bounds_from_box_model(const json::Value& reply) {
  const json::Array* quad = reply["model"]["content"].get_array();
  if (!quad || quad->size() < 8) return std::nullopt;
  double q[8];
  for (int i = 0; i < 8; ++i) q[i] = (*quad)[i].get_f64().value_or(0.0);
  Bounds b{q[0], q[1], std::max(q[2] - q[0], 0.0), std::max(q[5] - q[1], 0.0)};
  // Numbers near the limits of a double overflow in the differences; such a
  // box is none the page could show.
  if (!std::isfinite(b.x) || !std::isfinite(b.y) || !std::isfinite(b.width) || !std::isfinite(b.height)) {
    return std::nullopt;
  }
  return b;
}

}  // namespace qel::browser
