#include "qel/inference/remote/stream.hpp"

#include "qel/base/text.hpp"

namespace qel::inference {

std::vector<SseEvent> parse_sse_event(std::string_view block) {
  std::vector<SseEvent> out;
  std::optional<std::string> name;
  std::string data;
  auto emit = [&] {
    if (data.empty()) return;
    out.push_back(SseEvent{name ? *name : std::string("message"), std::move(data)});
    name.reset();
    data.clear();
  };
  while (!block.empty()) {
    size_t nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("event: ")) {
      std::string_view rest = line.substr(7);
      if (rest.empty()) {
        name.reset();
      } else {
        name = std::string(rest);
      }
    } else if (line.starts_with("data: ")) {
      data = std::string(line.substr(6));
    } else if (line.empty()) {
      emit();
    }
  }
  emit();
  return out;
}

std::string SseReader::exceeds() const { return "event stream block exceeds " + std::to_string(max_) + " bytes"; }

std::expected<std::vector<SseEvent>, std::string> SseReader::feed(std::string_view piece) {
  // Blocks are cut and measured in the bytes as received, and decoded whole:
  // the limit counts what the peer sent (an invalid byte is one byte, not the
  // three of its replacement), and a character never spans two blocks, as a
  // block ends at a line feed.
  std::vector<SseEvent> events;
  if (piece.empty()) return events;
  buf_.append(piece);
  for (;;) {
    size_t from = scanned_ == 0 ? 0 : scanned_ - 1;
    size_t end = std::string::npos;
    size_t skip = 0;
    for (size_t i = buf_.find('\n', from); i != std::string::npos; i = buf_.find('\n', i + 1)) {
      if (i + 1 < buf_.size() && buf_[i + 1] == '\n') {
        end = i;
        skip = 2;
        break;
      }
      if (i + 2 < buf_.size() && buf_[i + 1] == '\r' && buf_[i + 2] == '\n') {
        end = i;
        skip = 3;
        break;
      }
    }
    if (end == std::string::npos) {
      scanned_ = buf_.size() >= 2 ? buf_.size() - 2 : 0;
      break;
    }
    std::string_view block(buf_.data(), end + 1);
    // Every event is held to the limit, also one that arrived whole.
    if (block.size() > max_) return std::unexpected(exceeds());
    const std::string text = text::is_valid_utf8(block) ? std::string(block) : text::to_utf8_lossy(block);
    for (auto& e : parse_sse_event(text)) events.push_back(std::move(e));
    buf_.erase(0, end + skip);
    scanned_ = 0;
  }
  // The unfinished block: a "\r" after its last line feed may begin the
  // empty line that ends it, and is not part of it.
  const bool ending = buf_.size() >= 2 && buf_.ends_with("\n\r");
  if (buf_.size() - (ending ? 1 : 0) > max_) return std::unexpected(exceeds());
  return events;
}

void StreamAccumulator::apply(const StreamEvent& event) {
  if (const auto* t = std::get_if<StreamEvent::Text>(&event.value)) {
    text_ += t->text;
  } else if (const auto* s = std::get_if<StreamEvent::ToolStart>(&event.value)) {
    names_[s->index] = s->name;
    arguments_.try_emplace(s->index);
    if (s->id) ids_[s->index] = *s->id;
  } else if (const auto* d = std::get_if<StreamEvent::ToolDelta>(&event.value)) {
    arguments_[d->index] += d->partial_json;
  }
}

std::pair<std::string, std::vector<ToolCall>> StreamAccumulator::finish() && {
  std::vector<ToolCall> calls;
  for (auto& [index, name] : names_) {
    ToolCall call;
    if (auto it = ids_.find(index); it != ids_.end()) call.id = it->second;
    call.name = name;
    auto args = arguments_.find(index);
    if (args != arguments_.end()) {
      auto parsed = json::parse(args->second);
      if (parsed && parsed->is_object()) call.arguments = std::move(*parsed->get_object());
    }
    calls.push_back(std::move(call));
  }
  return {std::move(text_), std::move(calls)};
}

}  // namespace qel::inference
