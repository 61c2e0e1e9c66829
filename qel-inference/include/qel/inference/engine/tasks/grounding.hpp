#pragma once
// Grounding boxes: labelled rectangles that vision models write into their
// answers as "<|object_ref_start|>label<|object_ref_end|><|box_start|>(x1,y1),(x2,y2)<|box_end|>".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::inference {

struct GroundingBox {
  std::string label;  // may be empty
  uint32_t x1 = 0;    // the four numbers in the order the text gives them
  uint32_t y1 = 0;
  uint32_t x2 = 0;
  uint32_t y2 = 0;
  std::optional<uint32_t> extra;  // never set by the parser
  friend bool operator==(const GroundingBox&, const GroundingBox&) = default;
};

// The boxes in text order. Each box takes the last object reference written
// since the previous box; its coordinates are the first four runs of ASCII
// digits between its markers. A box with fewer than four numbers, or a number
// beyond 32 bits, is left out; a box without an end marker ends the parse.
std::vector<GroundingBox> parse_grounding_boxes(std::string_view text);

}  // namespace qel::inference
