// Reading grounding boxes out of generated text.
#include <gtest/gtest.h>

#include "qel/inference/engine/tasks/grounding.hpp"

namespace qel::inference {
namespace {

// The markers are spelled once here, and the cases build their texts by concatenation, so a
// misplaced or absent marker stands out in the table.
const std::string RS = "<|object_ref_start|>";
const std::string RE = "<|object_ref_end|>";
const std::string BS = "<|box_start|>";
const std::string BE = "<|box_end|>";

// Fills the last field with nullopt, so a case expects that field to be unset. A box without a
// label is written with an empty string.
GroundingBox box(std::string label, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return GroundingBox{std::move(label), a, b, c, d, std::nullopt};
}

// Each case compares the whole vector, so the number and order of boxes count as well as their
// fields. In the decimals case "0.5,0.25" alone gives the runs 0, 5, 0 and 25, which fill the box
// before the second pair is reached. In the overflow case 4294967296 is 2^32, one more than a
// uint32_t holds, while 4294967295 still fits.
TEST(GroundingBoxes, TableOfTexts) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<GroundingBox> expected;
  } cases[] = {
      {"no markers", "just text", {}},
      {"one labelled box", RS + "cat" + RE + BS + "(10,20),(30,40)" + BE, {box("cat", 10, 20, 30, 40)}},
      {"label trimmed", RS + "  big dog\n" + RE + BS + "1 2 3 4" + BE, {box("big dog", 1, 2, 3, 4)}},
      {"second box after one reference has no label",
       RS + "cat" + RE + BS + "(1,2),(3,4)" + BE + BS + "(5,6),(7,8)" + BE,
       {box("cat", 1, 2, 3, 4), box("", 5, 6, 7, 8)}},
      {"last reference before the box wins",
       RS + "a" + RE + " and " + RS + "b" + RE + BS + "(1,2),(3,4)" + BE, {box("b", 1, 2, 3, 4)}},
      {"decimals give digit runs", BS + "(0.5,0.25),(0.75,1)" + BE, {box("", 0, 5, 0, 25)}},
      {"minus signs are not read", BS + "(-5,6),(7,8)" + BE, {box("", 5, 6, 7, 8)}},
      {"extra numbers ignored", BS + "1,2,3,4,5,6" + BE, {box("", 1, 2, 3, 4)}},
      {"three numbers dropped, next box kept", BS + "1,2,3" + BE + BS + "5,6,7,8" + BE, {box("", 5, 6, 7, 8)}},
      {"overflow dropped", BS + "4294967296,1,2,3" + BE + BS + "4294967295,0,0,1" + BE,
       {box("", 4294967295u, 0, 0, 1)}},
      {"missing end ends the parse", BS + "1,2,3,4" + BE + BS + "5,6,7,8", {box("", 1, 2, 3, 4)}},
      {"reference without end gives empty label", RS + "cat" + BS + "1,2,3,4" + BE, {box("", 1, 2, 3, 4)}},
      {"reference end after the box marker does not count", RS + "cat" + BS + "1,2,3,4" + RE + BE,
       {box("", 1, 2, 3, 4)}},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the streamed name tells which row of
  // the table failed.
  for (const auto& c : cases) EXPECT_EQ(parse_grounding_boxes(c.text), c.expected) << c.name;
}

}  // namespace
}  // namespace qel::inference
