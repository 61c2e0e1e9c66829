#include "qel/inference/engine/tasks/grounding.hpp"

#include <array>

#include "qel/base/text.hpp"

namespace qel::inference {

namespace {

constexpr std::string_view kRefStart = "<|object_ref_start|>";
constexpr std::string_view kRefEnd = "<|object_ref_end|>";
constexpr std::string_view kBoxStart = "<|box_start|>";
constexpr std::string_view kBoxEnd = "<|box_end|>";

// The label written before a box: between the last reference start and the
// first reference end after it, trimmed.
std::string label_before(std::string_view before) {
  const size_t start = before.rfind(kRefStart);
  if (start == std::string_view::npos) return {};
  const std::string_view after = before.substr(start + kRefStart.size());
  const size_t end = after.find(kRefEnd);
  if (end == std::string_view::npos) return {};
  return std::string(text::trim(after.substr(0, end)));
}

// The first four digit runs; none when a run overflows 32 bits or fewer than four exist.
std::optional<std::array<uint32_t, 4>> coordinates(std::string_view text) {
  std::array<uint32_t, 4> out{};
  size_t count = 0;
  size_t i = 0;
  while (i < text.size() && count < 4) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    uint64_t value = 0;
    bool overflow = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (!overflow) {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        if (value > UINT32_MAX) overflow = true;
      }
      ++i;
    }
    if (overflow) return std::nullopt;
    out[count++] = static_cast<uint32_t>(value);
  }
  if (count < 4) return std::nullopt;
  return out;
}

}  // namespace

std::vector<GroundingBox> parse_grounding_boxes(std::string_view text) {
  std::vector<GroundingBox> boxes;
  std::string_view rest = text;
  while (true) {
    const size_t start = rest.find(kBoxStart);
    if (start == std::string_view::npos) return boxes;
    std::string label = label_before(rest.substr(0, start));
    const std::string_view inside_and_after = rest.substr(start + kBoxStart.size());
    const size_t end = inside_and_after.find(kBoxEnd);
    if (end == std::string_view::npos) return boxes;
    if (auto c = coordinates(inside_and_after.substr(0, end))) {
      boxes.push_back(GroundingBox{std::move(label), (*c)[0], (*c)[1], (*c)[2], (*c)[3], std::nullopt});
    }
    rest = inside_and_after.substr(end + kBoxEnd.size());
  }
}

}  // namespace qel::inference
