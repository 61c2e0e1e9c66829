#pragma once
// The records of an accessibility snapshot, read from Chromium's replies:
// Accessibility.getFullAXTree for the nodes, DOM.getBoxModel for a node's box.
#include <optional>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/browser/page_types.hpp"

namespace qel::browser {

// One kept node of the tree and the DOM node it stands for, if any (whose box
// model gives its bounds and which click and type act on).
struct AxTreeEntry {
  AccessibilityNode node;
  std::optional<BackendNodeId> dom_node;
};

// The kept (not ignored) nodes of a getFullAXTree reply, in the reply's
// order; "ax_{}" ids count every node's position, ignored ones too. A node's
// children are the ids of kept nodes: Chromium's child node ids are mapped to
// their nodes' positions, an ignored child is replaced by its kept
// descendants in order, and an id naming no node is dropped. Bounds are left
// zero. A reply without a "nodes" list gives none.
std::vector<AxTreeEntry> accessibility_entries(const json::Value& reply);

// The bounds of a DOM.getBoxModel reply: from its content quad, when the quad
// has 8 entries (a non-number reads as 0) and the box is finite.
std::optional<Bounds> bounds_from_box_model(const json::Value& reply);

}  // namespace qel::browser
