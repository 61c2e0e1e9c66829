// Fuzz target: grounding boxes in a model's answer. Any text gives boxes, each
// with its four numbers and a label taken from the text, never more boxes than
// box markers.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qel/inference/engine/tasks/grounding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto boxes = qel::inference::parse_grounding_boxes(text);
  std::size_t starts = 0;
  for (std::size_t p = text.find("<|box_start|>"); p != std::string_view::npos; p = text.find("<|box_start|>", p + 1)) {
    ++starts;
  }
  if (boxes.size() > starts) std::abort();
  for (const auto& b : boxes) {
    if (b.extra || b.label.size() > size || (!b.label.empty() && text.find(b.label) == std::string_view::npos)) std::abort();
  }
  return 0;
}
