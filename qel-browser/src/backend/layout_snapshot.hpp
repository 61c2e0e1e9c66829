#pragma once
// Content boxes read in bulk from one DOMSnapshot.captureSnapshot reply.
//
// A box model per DOM node costs one protocol round trip each, and on a page
// of a thousand elements those round trips are most of a snapshot's time. The
// layout snapshot carries every layout object's border box and the computed
// styles asked for, so for plain elements (and list items' outside markers)
// the content box follows by arithmetic: border box, less the scroll offset,
// less borders and paddings.
// Only where that arithmetic gives exactly what DOM.getBoxModel's content
// quad gives is a box answered here; everything else (text, whose box is its
// ink overflow; scroll containers, whose content box loses the scrollbars;
// transforms, zoom, columns, form controls, SVG, other frames, values that
// are not whole 1/64 pixels) is left to a box model command of its own.
// The snapshot computes the styles of elements sharing one computed style
// once, with the first one's box; a later one's paddings are trusted only
// when a page script has found no padding that depends on the box.
#include <chrono>
#include <unordered_map>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/browser/page_types.hpp"

namespace qel::browser {

// The parameters of the DOMSnapshot.captureSnapshot command the boxes come from.
json::Value layout_snapshot_params();

// The content boxes the reply determines exactly, by backend node id, in CSS
// pixels of the viewport (the box model's content quad, read as Bounds are).
// A reply that cannot be read gives none. `paddings_fixed` is what the page
// script (fixed_paddings_params) answered: without it, an element whose
// computed styles the snapshot shares with an earlier element is left out.
std::unordered_map<BackendNodeId, Bounds> content_boxes_from_snapshot(const json::Value& reply, bool paddings_fixed);

// The text nodes of the page's own document that have a layout object and
// some text that is not white space, outside pseudo-elements, in document
// order: the nodes the accessibility tree shows as static text, whose box
// models (their ink, which the snapshot does not carry) can be asked for
// while the tree is still being built. A reply that cannot be read gives none.
std::vector<BackendNodeId> laid_out_text_nodes(const json::Value& reply);

// The Runtime.evaluate parameters of a page script that answers true when no
// padding in the page's styles can depend on an element's box (none in
// percent or computed by a function), and its answer read from the reply's
// result (false for anything but true). The script runs for `budget` at
// most, and answers false when it could not look at everything by then.
json::Value fixed_paddings_params(std::chrono::milliseconds budget);
bool fixed_paddings_answer(const json::Value& reply);

}  // namespace qel::browser
