// Server-sent-event parsing, the piece-by-piece reader and the accumulator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/base/gcc12_warnings.hpp"
#include "qel/inference/remote/stream.hpp"

namespace qel::inference {
namespace {

// Tests the event stream code from raw bytes up to finished tool calls. parse_sse_event is checked
// on complete text, then SseReader on the same kind of text cut at awkward places, then its size
// limit, and finally the folding of StreamEvent values and their JSON forms. show writes every
// event as [name|data], so a table row can state the whole expected result, and feed_all adds an
// "error: " form for a reader that refuses its input.
std::string show(const std::vector<SseEvent>& events) {
  std::string out;
  for (const auto& e : events) out += "[" + e.event + "|" + e.data + "]";
  return out;
}

TEST(Sse, ParseBlock) {
  struct Case {
    const char* block;
    const char* want;
  } cases[] = {
      {"data: a\n", "[message|a]"},
      {"event: x\ndata: one\ndata: two\n", "[x|two]"},
      {"data:nospace\n", ""},
      {": comment\nid: 4\nretry: 10\ndata: z\n", "[message|z]"},
      {"event: x\r\ndata: crlf\r\n", "[x|crlf]"},
      {"event: \ndata: unset\n", "[message|unset]"},
      {"event: a\ndata: 1\n\nevent: b\ndata: 2\n", "[a|1][b|2]"},
      {"event: keep\n\ndata: later\n", "[keep|later]"},
      {"data: \n", ""},
      {"", ""},
  };
  // An event without a name is called "message", and a block without data yields nothing. Of two
  // data lines the later one stands, and a data line needs the blank after its colon to count. A
  // name given before an empty line is kept until data arrives, as in [keep|later].
  for (const auto& c : cases) EXPECT_EQ(show(parse_sse_event(c.block)), c.want) << c.block;
}

// Feeds the pieces one by one and collects every event.
std::string feed_all(const std::vector<std::string>& pieces, size_t limit = SseReader::kDefaultMaxBlock) {
  // One reader takes all the pieces, because the bytes it carries over from one feed to the next
  // are what the tables test.
  SseReader reader(limit);
  std::vector<SseEvent> all;
  for (const auto& p : pieces) {
    auto got = reader.feed(p);
    // The first error ends the run and discards events gathered so far, so a row expecting an
    // error lists no events from before it.
    if (!got) return "error: " + got.error();
    for (auto& e : *got) all.push_back(std::move(e));
  }
  return show(all);
}

TEST(Sse, ReaderCutsBlocksAcrossPieces) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::string want;
  } cases[] = {
      {"whole", {"data: a\n\ndata: b\n\n"}, "[message|a][message|b]"},
      {"split mid-line", {"da", "ta: a", "\n", "\n"}, "[message|a]"},
      {"split between the two line feeds", {"data: a\n", "\ndata: b\n", "\n"}, "[message|a][message|b]"},
      {"crlf empty line", {"event: e\r\ndata: a\r\n\r\n"}, "[e|a]"},
      {"crlf split", {"data: a\r\n", "\r", "\n"}, "[message|a]"},
      {"character split mid-bytes", {"data: " + euro.substr(0, 1), euro.substr(1, 1), euro.substr(2) + "\n\n"},
       "[message|" + euro + "]"},
      {"invalid byte becomes U+FFFD", {"data: \xFF\n\n"}, "[message|\xEF\xBF\xBD]"},
      {"truncated character before a newline", {"data: \xE2\x82", "\n\n"}, "[message|\xEF\xBF\xBD]"},
      {"last block without empty line is dropped", {"data: a\n\ndata: b\n"}, "[message|a]"},
      {"keep-alive comments", {": ping\n\n", ": ping\n\ndata: x\n\n"}, "[message|x]"},
      {"empty pieces", {"", "data: a\n\n", ""}, "[message|a]"},
  };
  // A block is released only by its empty line, in either line-ending style, so "data: b" without
  // one yields nothing. Bytes of an unfinished character wait for the next piece; they become
  // U+FFFD only once it is clear that the character cannot be completed.
  for (const auto& c : cases) EXPECT_EQ(feed_all(c.pieces), c.want) << c.what;
}

TEST(Sse, ReaderBufferIsCapped) {
  // A peer that never ends a block fails the reader instead of growing it.
  EXPECT_EQ(feed_all({"data: ", std::string(100, 'x')}, 64), "error: event stream block exceeds 64 bytes");
  // Blocks that end keep the buffer small however much passes through.
  SseReader reader(64);
  // Each round passes 18 bytes, 18000 in all, through a reader limited to 64. This works only if
  // finished blocks leave the buffer.
  for (int i = 0; i < 1000; ++i) {
    auto got = reader.feed("data: 0123456789\n\n");
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u);
  }
  // Each piece ended with its empty line, so nothing may be left over.
  EXPECT_EQ(reader.buffered(), 0u);
}

// The limit holds for every event, also one that arrives whole in one read
// (or several in one read): a block of the limit's size passes, one byte more
// fails, whichever way the bytes are cut.
TEST(Sse, EveryBlockIsHeldToTheLimit) {
  const std::string big = "data: " + std::string(2000, 'x') + "\n";  // a block of 2007 bytes
  // Six bytes of "data: ", 57 of text and one line feed make 64. The line feed of the closing
  // empty line is added in the table and does not count.
  const std::string at_limit = "data: " + std::string(57, 'y') + "\n";  // 64 bytes
  const std::string over = "data: " + std::string(58, 'y') + "\n";      // 65 bytes
  struct Case {
    const char* what;
    size_t limit;
    std::vector<std::string> pieces;
    std::string want;
  } cases[] = {
      {"a whole event in one read", 5, {big + "\n"}, "error: event stream block exceeds 5 bytes"},
      {"a whole event after a small one", 64, {"data: a\n\n" + big + "\n"}, "error: event stream block exceeds 64 bytes"},
      {"a block at the limit, whole", 64, {at_limit + "\n"}, "[message|" + std::string(57, 'y') + "]"},
      {"a block at the limit, split", 64, {at_limit, "\n"}, "[message|" + std::string(57, 'y') + "]"},
      {"one byte over, whole", 64, {over + "\n"}, "error: event stream block exceeds 64 bytes"},
      {"one byte over, split", 64, {over, "\n"}, "error: event stream block exceeds 64 bytes"},
      {"two blocks of one read, each within", 64, {at_limit + "\n" + at_limit + "\n"},
       "[message|" + std::string(57, 'y') + "][message|" + std::string(57, 'y') + "]"},
  };
  // Whole and split forms must agree. In the split form the reader already holds all 64 bytes
  // before the empty line arrives and may not fail yet. In a read with two blocks each is measured
  // alone, not the sum of the read.
  for (const auto& c : cases) EXPECT_EQ(feed_all(c.pieces, c.limit), c.want) << c.what;
}

// The limit counts the bytes of a block as received: an invalid byte is one
// byte (not the three of the U+FFFD it becomes), and a "\r" that may begin
// the block's ending empty line is not part of the block.
TEST(Sse, TheLimitCountsBytesAsReceived) {
  // Decoded, these 64 bytes grow to 178, since each of the 57 invalid ones becomes three. Counting
  // after decoding would refuse a block that is within the limit.
  const std::string bad = "data: " + std::string(57, '\xff') + "\n";   // 64 bytes, every one invalid
  const std::string bad_over = "data: " + std::string(58, '\xff') + "\n";
  std::string replaced;
  for (int i = 0; i < 57; ++i) replaced += "\xEF\xBF\xBD";
  // The "\r" that ends a data line belongs to the block, so one character fewer fits: 6 + 56 + 2 =
  // 64.
  const std::string crlf = "data: " + std::string(56, 'y') + "\r\n";  // 64 bytes
  const std::string lf = "data: " + std::string(57, 'y') + "\n";       // 64 bytes
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::string want;
  } cases[] = {
      {"invalid bytes at the limit, whole", {bad + "\n"}, "[message|" + replaced + "]"},
      {"invalid bytes at the limit, split", {bad, "\n"}, "[message|" + replaced + "]"},
      {"invalid bytes one over", {bad_over + "\n"}, "error: event stream block exceeds 64 bytes"},
      {"invalid bytes one over, unfinished", {bad_over}, "error: event stream block exceeds 64 bytes"},
      {"crlf block at the limit, its ending split after \\r", {crlf + "\r", "\n"}, "[message|" + std::string(56, 'y') + "]"},
      {"lf block at the limit, a crlf ending split after \\r", {lf + "\r", "\n"}, "[message|" + std::string(57, 'y') + "]"},
      {"a character split across pieces is decoded whole", {"data: \xE2\x82", "\xAC\n\n"}, "[message|\xE2\x82\xAC]"},
      {"a \\r that is not an ending counts", {lf + "\r", "x\n\n"}, "error: event stream block exceeds 64 bytes"},
  };
  // After a full 64-byte block a lone "\r" is held without being counted, since "\n" may follow
  // and complete the empty line. When "x" follows instead, the "\r" was content and the block is
  // over the limit. A block already at 65 bytes fails without waiting for its end.
  for (const auto& c : cases) EXPECT_EQ(feed_all(c.pieces, 64), c.want) << c.what;
}

TEST(StreamAccumulator, FoldsEvents) {
  using E = StreamEvent;
  StreamAccumulator acc;
  // Calls start in the order 2, 1, 0, and index 5 receives a fragment without ever starting, so
  // the result shows both sorting and the handling of strays.
  for (const E& e : std::vector<E>{
           {E::Text{"he"}},
           {E::ToolStart{"later", "id2", 2}},
           {E::ToolStart{"f", std::nullopt, 1}},
           {E::ToolDelta{"{\"a\"", 1}},
           {E::ToolDelta{": 1} ", 1}},
           {E::ToolDelta{"[1]", 2}},
           {E::ToolDelta{"{}", 5}},
           {E::Text{"llo"}},
           {E::ToolStart{"g", std::nullopt, 0}},
           {E::Done{"ignored", {}}},
       }) {
    acc.apply(e);
  }
  // finish is called on an rvalue: it ends the accumulator, which is not used afterwards.
  auto [text, calls] = std::move(acc).finish();
  // The text is built from the Text events alone; the one carried by Done does not replace it.
  EXPECT_EQ(text, "hello");
  // Calls are ordered by index: g, f, later. The fragments for f join to {"a": 1} with a trailing
  // blank, which still parses. The array "[1]" is not an object and becomes {}, as do missing
  // arguments for g. Index 5 adds no call, and an id is written only where one was given.
  EXPECT_EQ(json::to_string(tool_calls_value(calls)),
            R"([{"arguments":{},"name":"g"},{"arguments":{"a":1},"name":"f"},{"arguments":{},"id":"id2","name":"later"}])");
}

TEST(StreamEvent, JsonForms) {
  using E = StreamEvent;
  EXPECT_EQ(json::to_string(stream_event_value({E::Text{"t"}})), R"({"data":"t","type":"text"})");
  // The event is built with an id, but its JSON form leaves it out; the id travels only with the
  // finished call.
  EXPECT_EQ(json::to_string(stream_event_value({E::ToolStart{"n", "id", 3}})), R"({"index":3,"name":"n","type":"tool_start"})");
  EXPECT_EQ(json::to_string(stream_event_value({E::ToolDelta{"{", 1}})), R"({"data":"{","index":1,"type":"tool_delta"})");
  EXPECT_EQ(json::to_string(stream_event_value({E::Done{"x", {}}})), R"({"text":"x","tool_calls":[],"type":"done"})");
}

}  // namespace
}  // namespace qel::inference
