#include "qel/inference/remote/stream.hpp"

#include "qel/base/text.hpp"

namespace qel::inference {

namespace {

// The length of the line ending at `at` (a "\r\n", a "\n" or a lone "\r").
size_t ending_length(std::string_view text, size_t at) {
  return text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
}

}  // namespace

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
    const size_t end = block.find_first_of("\r\n");
    std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + ending_length(block, end));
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
  // block ends at a line ending.
  std::vector<SseEvent> events;
  if (skip_line_feed_ && !piece.empty()) {
    // The "\r" that ended the last block, and this "\n", are one line ending.
    skip_line_feed_ = false;
    if (piece.front() == '\n') piece.remove_prefix(1);
  }
  if (piece.empty()) return events;
  buf_.append(piece);
  for (;;) {
    const size_t at = buf_.find_first_of("\r\n", scanned_);
    if (at == std::string::npos) {
      scanned_ = buf_.size();
      break;
    }
    const bool last_byte = at + 1 == buf_.size();
    if (at != line_start_) {
      // The end of a line with text. A "\r" as the last byte ends it, but the
      // "\n" that may follow belongs to the same ending: looked at again then.
      if (buf_[at] == '\r' && last_byte) {
        scanned_ = at;
        break;
      }
      line_start_ = scanned_ = at + ending_length(buf_, at);
      continue;
    }
    // An empty line: the block is everything before it.
    const std::string_view block(buf_.data(), at);
    // Every event is held to the limit, also one that arrived whole.
    if (block.size() > max_) return std::unexpected(exceeds());
    if (!block.empty()) {
      const std::string text = text::is_valid_utf8(block) ? std::string(block) : text::to_utf8_lossy(block);
      for (auto& e : parse_sse_event(text)) events.push_back(std::move(e));
    }
    if (buf_[at] == '\r' && last_byte) skip_line_feed_ = true;
    buf_.erase(0, at + ending_length(buf_, at));
    line_start_ = scanned_ = 0;
  }
  if (buf_.size() > max_) return std::unexpected(exceeds());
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
