// Fuzz target: Chromium's Accessibility.getFullAXTree reply, read into the
// records of a snapshot, and the DOM.getBoxModel reply read for a node's
// bounds. Any JSON gives records or none: each kept node once, in order, with
// the id of its position ("ax_{}", rising), children that are ids of listed
// records other than the node itself (no more of them than the reply has
// child ids), name and value only when not empty, and
// no bounds yet; a box is finite with no negative size.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>

#include "backend/accessibility_tree.hpp"
#include "qel/base/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reply = qel::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!reply) return 0;
  const auto entries = qel::browser::accessibility_entries(*reply);
  const qel::json::Array* nodes = (*reply)["nodes"].get_array();
  if (entries.size() > (nodes ? nodes->size() : 0)) std::abort();
  // Each child id of the reply gives one child at most (an ignored node is
  // spliced into one parent only), so no reply makes the lists grow beyond it.
  std::size_t child_ids = 0;
  if (nodes) {
    for (const auto& n : *nodes) {
      if (const qel::json::Array* kids = n["childIds"].get_array()) child_ids += kids->size();
    }
  }
  std::unordered_set<std::string> listed;
  std::size_t children = 0;
  for (const auto& [node, dom] : entries) {
    listed.insert(node.id);
    children += node.children.size();
  }
  if (children > child_ids) std::abort();
  long long last = -1;
  for (const auto& [node, dom] : entries) {
    if (!node.id.starts_with("ax_")) std::abort();
    const long long position = std::stoll(node.id.substr(3));
    if (position <= last || node.id != "ax_" + std::to_string(position)) std::abort();
    last = position;
    if ((*nodes)[static_cast<std::size_t>(position)]["ignored"].get_bool().value_or(false)) std::abort();
    for (const auto& child : node.children) {
      if (!listed.contains(child) || child == node.id) std::abort();
    }
    if ((node.name && node.name->empty()) || (node.value && node.value->empty())) std::abort();
    if (!(node.bounds == qel::browser::Bounds{}) || !node.visible || node.focused || node.disabled) std::abort();
  }
  if (auto b = qel::browser::bounds_from_box_model(*reply)) {
    if (!std::isfinite(b->x) || !std::isfinite(b->y) || !std::isfinite(b->width) || !std::isfinite(b->height) ||
        b->width < 0 || b->height < 0) {
      std::abort();
    }
  }
  return 0;
}
