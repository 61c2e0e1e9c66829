// Fuzz target: Chromium's DOMSnapshot.captureSnapshot reply, read for content
// boxes and for the texts it lays out, and the page script's answer about
// paddings. Any reply gives boxes or
// none, never reads outside its arrays (indexes, string references and style
// lists all come from the browser), and every box it gives is finite with no
// negative size.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backend/layout_snapshot.hpp"
#include "qel/base/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reply = qel::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!reply) return 0;
  (void)qel::browser::fixed_paddings_answer(*reply);
  (void)qel::browser::laid_out_text_nodes(*reply);
  for (bool paddings_fixed : {false, true}) {
    for (const auto& [id, b] : qel::browser::content_boxes_from_snapshot(*reply, paddings_fixed)) {
      if (!std::isfinite(b.x) || !std::isfinite(b.y) || !std::isfinite(b.width) || !std::isfinite(b.height) ||
          b.width < 0 || b.height < 0) {
        std::abort();
      }
    }
  }
  return 0;
}
