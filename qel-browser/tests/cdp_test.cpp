// The DevTools connection's message handling, without a browser.
#include <gtest/gtest.h>
#include <unistd.h>

#include <numeric>
#include <thread>

#include "cdp/cbor.hpp"
#include "cdp/connection.hpp"
#include "qel/base/json.hpp"
#include "qel/browser/backend.hpp"
#include "qel/browser/error.hpp"
#include "piped_connection.hpp"

namespace qel::browser {
namespace {

// Bytes written as hex pairs, spaces ignored.
std::string bytes(std::string_view hex) {
  std::string out;
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (hex[i] == ' ') continue;
    out.push_back(static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
    ++i;
  }
  return out;
}

// A map in an envelope, as the browser frames each message.
std::string envelope(const std::string& map) {
  std::string out = bytes("d8 18 5a");
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(map.size() >> s));
  return out + map;
}

// {"a": <value>} around the bytes of one value.
std::string message_with(const std::string& value) { return envelope(bytes("bf 61 61") + value + bytes("ff")); }

// What the browser writes reads as the values its JSON text would have given.
TEST(CdpCbor, MessagesReadAsTheirJsonText) {
  struct Case {
    const char* value_hex;
    const char* json;
  } cases[] = {
      {"63 61 62 63", R"("abc")"},                               // UTF-8 text
      {"62 c3 a9", R"("é")"},                                    // UTF-8 text beyond ASCII
      {"62 c3 28", R"("�(")"},                                   // a malformed UTF-8 sequence
      {"44 68 00 e9 00", R"("hé")"},                             // UTF-16 text
      {"44 3d d8 00 de", R"("😀")"},                              // a surrogate pair
      {"46 78 00 00 d8 79 00", R"("x�y")"},                      // a lone high surrogate
      {"42 00 dc", R"("�")"},                                    // a lone low surrogate
      {"46 3d d8 3d d8 00 de", R"("�😀")"},                       // a high one, then a pair
      {"d6 43 01 02 03", R"("AQID")"},                           // binary data as base64
      {"d6 41 ff", R"("/w==")"},
      {"d6 42 ff 00", R"("/wA=")"},
      {"d6 40", R"("")"},
      {"18 2a", "42"},
      {"38 29", "-42"},
      {"1b 7f ff ff ff ff ff ff ff", "9223372036854775807"},
      {"fb 40 20 00 00 00 00 00 00", "8"},                       // a whole double as an integer
      {"fb 80 00 00 00 00 00 00 00", "0"},                       // minus zero
      {"fb 40 21 00 00 00 00 00 00", "8.5"},
      {"fb 44 b5 2d 02 c7 e1 4a f6", "1e+23"},                   // whole, beyond 64 bits
      {"fb 7f f8 00 00 00 00 00 00", "null"},                    // not a number
      {"f5", "true"},
      {"f4", "false"},
      {"f6", "null"},
      {"9f 01 9f ff ff", "[1,[]]"},                              // indefinite arrays
      {"82 01 02", "[1,2]"},                                     // a definite one
      {"a1 61 62 01", R"({"b":1})"},                             // a definite map
      {"d8 18 5a 00 00 00 05 bf 61 62 01 ff", R"({"b":1})"},     // an envelope inside
  };
  for (const auto& c : cases) {
    auto v = cdp::parse_cbor_message(message_with(bytes(c.value_hex)));
    ASSERT_TRUE(v) << c.value_hex;
    auto expected = json::parse(std::string(R"({"a":)") + c.json + "}");
    ASSERT_TRUE(expected) << c.json;
    EXPECT_EQ(json::to_string(*v), json::to_string(*expected)) << c.value_hex;
  }
}

TEST(CdpCbor, MalformedMessagesReadAsNothing) {
  std::string deep;
  for (int i = 0; i < json::kMaxDepth + 1; ++i) deep += bytes("9f");
  for (int i = 0; i < json::kMaxDepth + 1; ++i) deep += bytes("ff");
  const std::string cases[] = {
      "",
      bytes("bf 61 61 01 ff"),                                   // no envelope
      envelope(bytes("bf 61 61 01")),                            // a map without its end
      envelope(bytes("bf 61 61 01 ff")) + bytes("00"),            // bytes after the message
      envelope(bytes("bf 61 61 01 ff")).substr(0, 9),             // cut short
      bytes("d8 18 5a 00 00 00 09 bf 61 61 01 ff"),              // a length beyond the bytes
      bytes("d8 18 5a 00 00 00 03 bf 61 61 01 ff"),              // a length short of the map
      envelope(bytes("61 61")),                                  // an envelope around text
      bytes("d8 18 5a 00 00 00 07 d8 18 5a 00 00 00 00"),          // an envelope around an envelope
      message_with(bytes("63 61 62")),                           // text cut short
      message_with(bytes("43 68 00 e9")),                        // UTF-16 of odd length
      message_with(bytes("c1 01")),                              // an unknown tag
      message_with(bytes("ff")),                                 // a break outside a container
      message_with(bytes("f7")),                                 // undefined
      message_with(bytes("fb 40 20")),                           // a double cut short
      message_with(bytes("1c")),                                 // a reserved length form
      message_with(bytes("5f 41 00 ff")),                        // indefinite byte strings
      envelope(bytes("bf 01 01 ff")),                            // a key that is no text
      message_with(deep),                                        // nested too deep
  };
  for (const auto& c : cases) EXPECT_FALSE(cdp::parse_cbor_message(c)) << ::testing::PrintToString(c);
  // Nested just within the bound, it reads.
  std::string within;
  for (int i = 0; i < json::kMaxDepth - 1; ++i) within += bytes("9f");
  for (int i = 0; i < json::kMaxDepth - 1; ++i) within += bytes("ff");
  EXPECT_TRUE(cdp::parse_cbor_message(message_with(within)));
}

// The test answers the connection's commands as the browser would.
struct PipedConnection : testing::PipedConnection {
  // The id of the next command the connection wrote.
  std::uint64_t next_command_id() {
    auto message = read_message();
    return message ? (*message)["id"].get_u64().value_or(0) : 0;
  }
  void answer(std::uint64_t id, const std::string& session, json::Value result = json::Value(json::Object{})) {
    json::Object reply;
    reply.emplace("id", id);
    reply.emplace("result", std::move(result));
    reply.emplace("sessionId", session);
    ASSERT_TRUE(write_message(std::move(reply)));
  }
};

// Commands given up by their callers (a time-out, a dropped PendingCall) are
// counted as left behind on their session until the browser answers them; a
// PendingCall waited for in parts is sent once and gets its reply.
TEST(CdpConnection, CommandsGivenUpAreLeftBehindUntilAnswered) {
  PipedConnection piped;
  ASSERT_TRUE(piped.conn);
  auto& conn = *piped.conn;
  auto until_answered = [&](const std::string& session) {
    auto run = [&]() -> rt::awaitable<bool> {
      for (int i = 0; i < 500 && conn.left_behind(session) > 0; ++i) co_await rt::sleep_for(std::chrono::milliseconds(10));
      co_return conn.left_behind(session) == 0;
    };
    return rt::block_on(run()).value_or(false);
  };

  // A call that times out.
  auto timed_out = rt::block_on(conn.call("Slow.read", json::Value(), "A", std::chrono::milliseconds(20)));
  ASSERT_TRUE(timed_out);
  ASSERT_FALSE(*timed_out);
  EXPECT_EQ(timed_out->error().message, "Request timed out.");
  const std::uint64_t first = piped.next_command_id();
  EXPECT_EQ(conn.left_behind("A"), 1u);
  EXPECT_EQ(conn.left_behind("B"), 0u);
  piped.answer(first, "A");
  EXPECT_TRUE(until_answered("A"));

  // A call waited for in parts: not given up while its caller waits again.
  auto pending = conn.send("Slow.read", json::Value(), "A");
  const std::uint64_t second = piped.next_command_id();
  auto early = rt::block_on(pending->wait(std::chrono::milliseconds(20)));
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  EXPECT_EQ(conn.left_behind("A"), 0u);
  piped.answer(second, "A");
  auto late = rt::block_on(pending->wait(std::chrono::seconds(30)));
  ASSERT_TRUE(late && *late);
  EXPECT_TRUE(**late);

  // Dropped before its reply: left behind until the reply comes.
  pending = conn.send("Slow.read", json::Value(), "A");
  const std::uint64_t third = piped.next_command_id();
  pending.reset();
  EXPECT_EQ(conn.left_behind("A"), 1u);
  piped.answer(third, "A");
  EXPECT_TRUE(until_answered("A"));

  // A session that ends answers nothing more: nothing of it is left behind.
  pending = conn.send("Slow.read", json::Value(), "A");
  (void)piped.next_command_id();
  pending.reset();
  conn.fail_session("A", "the page went away");
  EXPECT_EQ(conn.left_behind("A"), 0u);
}

// Events waited for a moment at a time, as a navigation follows its load
// while it looks now and then whether it is to stop: each event comes out
// once, in order, also one that came just as a wait ran out of time.
TEST(CdpConnection, EventsWaitedForInShortTurnsAreNeverLost) {
  PipedConnection piped;
  ASSERT_TRUE(piped.conn);
  auto events = piped.conn->wait_events("A", {"Page.frameNavigated"});
  constexpr int kEvents = 3000;
  std::thread browser([&] {
    for (int i = 0; i <= kEvents; ++i) {  // the last one, kEvents, ends the test
      json::Object params;
      params.emplace("n", i);
      json::Object event;
      event.emplace("method", "Page.frameNavigated");
      event.emplace("params", std::move(params));
      event.emplace("sessionId", "A");
      if (!piped.write_message(std::move(event))) return;
      // Now and then a pause as long as a turn of the wait, so that events
      // come as turns end.
      if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  auto follow = [&]() -> rt::awaitable<std::vector<int>> {
    std::vector<int> seen;
    for (;;) {
      auto got = co_await events->next_within(std::chrono::microseconds(300));
      if (!got) continue;
      if (!*got) break;
      const int n = static_cast<int>((**got).params["n"].get_i64().value_or(-1));
      if (n == kEvents) break;
      seen.push_back(n);
    }
    co_return seen;
  };
  auto seen = rt::block_on(rt::with_timeout(follow(), std::chrono::seconds(60)));
  browser.join();
  ASSERT_TRUE(seen && *seen);
  std::vector<int> expected(kEvents);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(**seen, expected);
}

// A probe (a question asked only to learn whether the target answers) that
// times out is not left behind, unlike a command of the same session given
// up beside it; its late reply is read and dropped, never taken for the
// reply of a command sent after it.
TEST(CdpConnection, ProbesGivenUpAreNotLeftBehind) {
  PipedConnection piped;
  ASSERT_TRUE(piped.conn);
  auto& conn = *piped.conn;
  auto result = [](const char* who) {
    json::Object o;
    o.emplace("who", who);
    return json::Value(std::move(o));
  };

  auto probed = rt::block_on(conn.probe("Runtime.evaluate", json::Value(), "A", std::chrono::milliseconds(20)));
  ASSERT_TRUE(probed);
  ASSERT_FALSE(*probed);
  EXPECT_EQ(probed->error().message, "Request timed out.");
  const std::uint64_t probe_id = piped.next_command_id();
  EXPECT_EQ(conn.left_behind("A"), 0u);

  // In a batch too, and beside a command given up with it, which counts.
  std::vector<cdp::Command> batch;
  batch.push_back({"Runtime.evaluate", json::Value(), "A", true});
  batch.push_back({"Slow.read", json::Value(), "A"});
  auto both = rt::block_on(conn.call_batch(std::move(batch), std::chrono::milliseconds(20)));
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  EXPECT_FALSE((*both)[0]);
  EXPECT_FALSE((*both)[1]);
  const std::uint64_t batch_probe = piped.next_command_id();
  const std::uint64_t batch_read = piped.next_command_id();
  EXPECT_EQ(conn.left_behind("A"), 1u);
  piped.answer(batch_read, "A");
  piped.answer(batch_probe, "A");

  // A command sent after the probe gets its own reply, whatever comes first.
  auto pending = conn.send("Later.call", json::Value(), "A");
  const std::uint64_t later = piped.next_command_id();
  piped.answer(probe_id, "A", result("probe"));
  piped.answer(later, "A", result("later"));
  auto reply = rt::block_on(pending->wait(std::chrono::seconds(30)));
  ASSERT_TRUE(reply && *reply && **reply);
  const std::string* who = (***reply)["who"].get_string();
  ASSERT_TRUE(who);
  EXPECT_EQ(*who, "later");
  EXPECT_EQ(conn.left_behind("A"), 0u);
}

// A probe sent to be waited for in parts gets its reply when that comes in
// time, like any command; given up (its handle dropped unanswered), it is
// not left behind, unlike a command given up beside it.
TEST(CdpConnection, ProbesSentAndGivenUpAreNotLeftBehind) {
  PipedConnection piped;
  ASSERT_TRUE(piped.conn);
  auto& conn = *piped.conn;
  json::Object state;
  state.emplace("value", "complete");

  auto answered = conn.send("Runtime.evaluate", json::Value(), "A", true);
  piped.answer(piped.next_command_id(), "A", json::Value(std::move(state)));
  auto reply = rt::block_on(answered->wait(std::chrono::seconds(30)));
  ASSERT_TRUE(reply && *reply && **reply);
  const std::string* value = (***reply)["value"].get_string();
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "complete");

  auto probe = conn.send("Runtime.evaluate", json::Value(), "A", true);
  const std::uint64_t probe_id = piped.next_command_id();
  auto work = conn.send("Slow.read", json::Value(), "A");
  const std::uint64_t work_id = piped.next_command_id();
  auto waited = rt::block_on(probe->wait(std::chrono::milliseconds(20)));
  ASSERT_TRUE(waited);
  EXPECT_FALSE(*waited);
  probe.reset();
  work.reset();
  EXPECT_EQ(conn.left_behind("A"), 1u);
  piped.answer(work_id, "A");
  piped.answer(probe_id, "A");
  // Both late replies read and dropped: nothing is left behind.
  auto after = conn.send("Later.call", json::Value(), "A");
  piped.answer(piped.next_command_id(), "A");
  auto later = rt::block_on(after->wait(std::chrono::seconds(30)));
  ASSERT_TRUE(later && *later && **later);
  EXPECT_EQ(conn.left_behind("A"), 0u);
}

// A target's answers are counted on its session: replies in time, late
// replies to commands and probes given up, but not the browser's own reply
// to a page's loads stopped, which it gives whatever the page does.
TEST(CdpConnection, AnswersAreCountedForTheSessionWhoseTargetGaveThem) {
  PipedConnection piped;
  ASSERT_TRUE(piped.conn);
  auto& conn = *piped.conn;
  auto settled = [&](const std::string& session, std::uint64_t count) {
    auto run = [&]() -> rt::awaitable<bool> {
      for (int i = 0; i < 500 && conn.answers(session) != count; ++i) co_await rt::sleep_for(std::chrono::milliseconds(10));
      co_return conn.answers(session) == count;
    };
    return rt::block_on(run()).value_or(false);
  };
  EXPECT_EQ(conn.answers("A"), 0u);

  auto in_time = conn.send("Runtime.evaluate", json::Value(), "A");
  piped.answer(piped.next_command_id(), "A");
  ASSERT_TRUE(rt::block_on(in_time->wait(std::chrono::seconds(30))).value_or(std::nullopt));
  EXPECT_EQ(conn.answers("A"), 1u);

  auto probe = conn.send("Runtime.evaluate", json::Value(), "A", true);
  const std::uint64_t probe_id = piped.next_command_id();
  auto read = conn.send("Slow.read", json::Value(), "A");
  const std::uint64_t read_id = piped.next_command_id();
  auto stop = conn.send("Page.stopLoading", json::Value(), "A");
  const std::uint64_t stop_id = piped.next_command_id();
  probe.reset();
  read.reset();
  piped.answer(stop_id, "A");
  ASSERT_TRUE(rt::block_on(stop->wait(std::chrono::seconds(30))).value_or(std::nullopt));
  EXPECT_EQ(conn.answers("A"), 1u);
  piped.answer(read_id, "A");
  piped.answer(probe_id, "A");
  EXPECT_TRUE(settled("A", 3));
  EXPECT_EQ(conn.answers("B"), 0u);

  // A session that ended answers nothing more.
  conn.fail_session("A", "the page went away");
  EXPECT_EQ(conn.answers("A"), 0u);
}

// A command with no reply in its time is told apart from one the browser
// (or a page's script) failed, by its kind, not its text: an error whose
// message reads like a time-out is no time-out, and a page that answers so
// is not taken for one that does not answer.
TEST(CdpConnection, TimeOutsAreToldByTheirKindNotTheirText) {
  PipedConnection piped;
  ASSERT_TRUE(piped.conn);
  auto& conn = *piped.conn;

  auto silent = rt::block_on(conn.call("Slow.read", json::Value(), "A", std::chrono::milliseconds(20)));
  ASSERT_TRUE(silent);
  EXPECT_TRUE(cdp::timed_out(*silent));
  EXPECT_EQ(silent->error().message, cdp::kTimedOut);
  (void)piped.next_command_id();

  auto failing = conn.send("Runtime.evaluate", json::Value(), "A");
  const std::uint64_t id = piped.next_command_id();
  json::Object error;
  error.emplace("message", std::string(cdp::kTimedOut));
  json::Object reply;
  reply.emplace("id", id);
  reply.emplace("error", json::Value(std::move(error)));
  reply.emplace("sessionId", "A");
  ASSERT_TRUE(piped.write_message(std::move(reply)));
  auto failed = rt::block_on(failing->wait(std::chrono::seconds(30)));
  ASSERT_TRUE(failed && *failed);
  ASSERT_FALSE(**failed);
  EXPECT_EQ((*failed)->error().message, cdp::kTimedOut);
  EXPECT_FALSE(cdp::timed_out(**failed));
}

// Commands are written in the forms the browser itself uses, and read back
// as they were.
TEST(CdpCbor, CommandsReadBackAsWritten) {
  auto command = json::parse(R"({"id": 7, "method": "Runtime.evaluate", "sessionId": "AB12",
    "params": {"expression": "'hé 😀 ✓'", "n": [0, -1, 2147483647, -2147483648, 2147483648, -2147483649,
    9007199254740993, 1.25, -0.5], "flags": [true, false, null], "nested": {"deeper": {"x": ""}, "empty": {}}}})");
  ASSERT_TRUE(command);
  std::string out = "prefix";
  cdp::append_cbor_message(out, *command);
  const std::string message = out.substr(6);
  EXPECT_EQ(message.substr(0, 3), bytes("d8 18 5a"));
  EXPECT_EQ(cdp::cbor_message_size(message), message.size());
  auto back = cdp::parse_cbor_message(message);
  ASSERT_TRUE(back);
  // A whole number beyond 32 bits goes as a double and comes back a whole
  // number; 2^53 + 1 is the nearest double, as in JSON text read by the browser.
  auto expected = json::parse(json::to_string(*command));
  ASSERT_TRUE(expected);
  expected->find("params")->find("n")->get_array()->at(6) = json::Value(std::int64_t{9007199254740992});
  EXPECT_EQ(json::to_string(*back), json::to_string(*expected));
  // Text beyond ASCII goes as UTF-16, ASCII text as UTF-8.
  EXPECT_NE(message.find(bytes("68 00 e9 00")), std::string::npos);
  EXPECT_NE(message.find(bytes("64 41 42 31 32")), std::string::npos);
  // Integers within 32 bits as integers, others as doubles.
  EXPECT_NE(message.find(bytes("1a 7f ff ff ff")), std::string::npos);
  EXPECT_NE(message.find(bytes("fb 41 e0 00 00 00 00 00 00")), std::string::npos);
}

TEST(CdpCbor, MessageSizeFromTheEnvelope) {
  EXPECT_EQ(cdp::cbor_message_size(""), 0u);
  EXPECT_EQ(cdp::cbor_message_size(bytes("d8 18")), 0u);
  EXPECT_EQ(cdp::cbor_message_size(bytes("d8 18 5a 00 00 01")), 0u);
  EXPECT_EQ(cdp::cbor_message_size(bytes("d8 18 5a 00 00 01 02")), 7u + 0x102);
  EXPECT_EQ(cdp::cbor_message_size(bytes("d8 18 5a 00 00 00 00 ff ff")), 7u);
  EXPECT_FALSE(cdp::cbor_message_size(bytes("7b")));               // JSON text
  EXPECT_FALSE(cdp::cbor_message_size(bytes("d8 19")));
  EXPECT_FALSE(cdp::cbor_message_size(bytes("d8 18 5b 00 00 00 00 00 00 00 01")));
}

TEST(BrowserErrorText, EveryKindHasItsDisplayText) {
  struct Case {
    BrowserError e;
    const char* text;
  } cases[] = {
      {BrowserError::screenshot_failed("x"), "Screenshot capture failed: x"},
      {BrowserError::accessibility_tree_failed("x"), "Accessibility tree extraction failed: x"},
      {BrowserError::navigation_failed("x"), "Navigation failed: x"},
      {BrowserError::input_injection_failed("x"), "Input injection failed: x"},
      {BrowserError::element_not_found("x"), "Element not found: x"},
      {BrowserError::platform_internal("x"), "Platform internal error: x"},
      {BrowserError{BrowserErrorCode::wait_timeout, ""}, "Wait condition timed out"},
      {BrowserError::page_closed(), "Browser not available: Page closed"},
      {BrowserError{BrowserErrorCode::not_supported, "x"}, "Not supported: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
}

TEST(UrlOrigin, SchemeHostAndPortAsWritten) {
  struct Case {
    const char* url;
    std::optional<std::string> origin;
  } cases[] = {
      {"http://host:8080/a/b?q", "http://host:8080"},
      {"http://host:8080", "http://host:8080"},
      {"https://Host/", "https://Host"},
      {"http://user@host?x/y", "http://user@host?x"},
      {"about:blank", std::nullopt},
      {"host/path", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(url_origin(c.url), c.origin) << c.url;
}

TEST(WaitConditionText, ParsesExactForms) {
  using W = WaitCondition;
  EXPECT_EQ(W::parse("url_changed"), W{W::UrlChanged{}});
  EXPECT_EQ(W::parse("page_loaded"), W{W::PageLoaded{}});
  EXPECT_EQ(W::parse("element_with_name:Sign in"), W{W::ElementWithName{"Sign in"}});
  EXPECT_EQ(W::parse("element_with_name:"), W{W::ElementWithName{""}});
  EXPECT_EQ(W::parse("a11y_contains_text:a:b"), W{W::A11yContainsText{"a:b"}});
  for (const char* bad : {"URL_CHANGED", " url_changed", "page_loaded ", "element_with_name", "other"}) {
    EXPECT_FALSE(W::parse(bad)) << bad;
  }
}

TEST(KeyModifiers, MaskBits) {
  EXPECT_EQ(modifier_mask({}), 0);
  EXPECT_EQ(modifier_mask({KeyModifier::Shift, KeyModifier::Ctrl}), 10);
  EXPECT_EQ(modifier_mask({KeyModifier::Alt, KeyModifier::Alt, KeyModifier::Meta}), 5);
}

}  // namespace
}  // namespace qel::browser
