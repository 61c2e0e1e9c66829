#include "backend/accessibility_tree.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace qel::browser {

namespace {

std::optional<std::string> nonempty_text(const json::Value& v) {
  auto s = v["value"].get_string();
  if (!s || s->empty()) return std::nullopt;
  return *s;
}

std::string child_text(const json::Value& id) {
  if (auto s = id.get_string()) return *s;
  return json::to_string(id);
}

}  // namespace

std::vector<AxTreeEntry> accessibility_entries(const json::Value& reply) {
  std::vector<AxTreeEntry> out;
  const json::Array* nodes = reply["nodes"].get_array();
  if (!nodes) return out;
  for (std::size_t i = 0; i < nodes->size(); ++i) {
    const json::Value& n = (*nodes)[i];
    if (n["ignored"].get_bool().value_or(false)) continue;
    AxTreeEntry e;
    AccessibilityNode& node = e.node;
    node.id = "ax_" + std::to_string(i);
    const json::Value& role = n["role"]["value"];
    node.role = role.get_string() ? *role.get_string() : "unknown";
    if (const json::Array* kids = n["childIds"].get_array()) {
      for (const auto& k : *kids) node.children.push_back("ax_" + child_text(k));
    }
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
