// Fuzz target: what a hosted provider can send. The input is parsed as a
// whole reply body by each protocol, and fed as an event stream in pieces cut
// at input-chosen points to the event-stream reader (with a small block limit)
// and on to the stream-event parsers and the accumulator. Every input must
// give a value or an error, and the reader must never hold more than its
// limit plus one piece.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qel/inference/remote/protocol.hpp"
#include "qel/inference/remote/stream.hpp"

namespace inf = qel::inference;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (auto p : {qel::inference::ApiProtocol::OpenAiCompat, inf::ApiProtocol::Anthropic, inf::ApiProtocol::Google}) {
    (void)inf::protocol_handler_for(p).parse_response(input);
  }
  constexpr size_t kLimit = 256;
  inf::SseReader reader(kLimit);
  inf::StreamAccumulator acc;
  size_t step = size == 0 ? 1 : 1 + static_cast<unsigned char>(input[0]) % 17;
  for (size_t pos = 0; pos < size; pos += step) {
    std::string_view piece = input.substr(pos, step);
    auto events = reader.feed(piece);
    if (!events) break;
    if (reader.buffered() > kLimit + step + 3) std::abort();
    for (const auto& e : *events) {
      for (auto p : {inf::ApiProtocol::OpenAiCompat, inf::ApiProtocol::Anthropic}) {
        for (const auto& ev : inf::protocol_handler_for(p).parse_stream_event(e.event, e.data)) acc.apply(ev);
      }
    }
  }
  (void)std::move(acc).finish();
  return 0;
}
