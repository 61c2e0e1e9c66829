#pragma once
// Server-sent events: splitting a reply body into event blocks and blocks into
// events, and folding stream events back into an answer.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/inference/remote/protocol.hpp"

namespace qel::inference {

struct SseEvent {
  std::string event;  // "message" when the block names none
  std::string data;   // the last "data: " line; lines are not joined
  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// The events of one block of event-stream text. Only "event: " and "data: "
// lines (with the blank) count; comments, "id:", "retry:" are ignored. Never fails.
std::vector<SseEvent> parse_sse_event(std::string_view block);

// Cuts a body that arrives in pieces into blocks. A block ends at an empty
// line ("\n\n" or "\n\r\n") and is decoded as UTF-8 once whole, so a
// character split between pieces is decoded whole; invalid bytes become
// U+FFFD.
//
// Memory is bounded: a block of more than max_block_bytes bytes as received,
// ended or not, fails the feed, so a peer that never sends an empty line
// cannot make the reader hold an unbounded buffer.
class SseReader {
 public:
  static constexpr std::size_t kDefaultMaxBlock = 1 << 20;
  explicit SseReader(std::size_t max_block_bytes = kDefaultMaxBlock) : max_(max_block_bytes) {}

  // Appends a piece; returns the events of the blocks it completed, in order,
  // or an error text when a block, complete or not, is larger than the limit.
  std::expected<std::vector<SseEvent>, std::string> feed(std::string_view piece);
  // Bytes held: the unfinished block.
  std::size_t buffered() const noexcept { return buf_.size(); }

 private:
  std::string exceeds() const;

  std::size_t max_;
  std::string buf_;  // bytes as received, not yet cut into blocks
  std::size_t scanned_ = 0;  // buf_ holds no block end before this offset
};

// Folds stream events into the final text and tool calls. Owned by one consumer.
class StreamAccumulator {
 public:
  void apply(const StreamEvent& event);
  // Calls by ascending index; only indices that saw a ToolStart give a call;
  // arguments that are not exactly one JSON object become an empty object.
  std::pair<std::string, std::vector<ToolCall>> finish() &&;

 private:
  std::string text_;
  std::map<uint64_t, std::string> names_;
  std::map<uint64_t, std::string> arguments_;
  std::map<uint64_t, std::string> ids_;
};

}  // namespace qel::inference
