// Remote requests against scripted servers on 127.0.0.1: the bytes sent per
// protocol, replies, key statistics, both time limits, 429 handling,
// redaction, and streamed replies.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../../qel-base/tests/rt_test_util.hpp"
#include "loopback_server.hpp"
#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/log.hpp"
#include "qel/base/rt.hpp"
#include "qel/inference/remote/remote.hpp"
#include "temp_home.hpp"

namespace qel::inference {
namespace {

using testing::Connection;
using testing::LoopbackServer;
using testing::ReceivedRequest;
using testing::ScopedEnv;
using namespace std::chrono_literals;

// Name of the environment variable that remote_model puts into a model as the source of its API
// key. Tests set it through ScopedEnv before they send, and the control-character test below shows
// that error texts print this name and not the key's value.
constexpr const char* kEnv = "QEL_REMOTE_TEST_KEY";

// Builds the model most tests send to. The endpoint string is also the name under which the key
// pool files its statistics, so a test must pass stats_of exactly the same spelling, trailing
// slash included.
ModelSchema remote_model(const std::string& endpoint, ApiProtocol protocol, std::string name = "gpt-4o",
                         std::optional<std::string> api_version = std::nullopt) {
  ModelSchema m;
  m.id = "test-" + name;
  m.name = std::move(name);
  m.provider = "test";
  // Several tests depend on this window. With the 32 answer tokens of simple_request and the
  // margin of 100 it leaves 1000 - 132 = 868 tokens, so a short prompt goes out uncut. Tests that
  // need another size overwrite the field.
  m.context_length = 1000;
  m.source = {ModelSource::RemoteApi{endpoint, kEnv, {}, std::move(api_version), protocol}};
  return m;
}

// Generous limits for exchanges that must succeed (a loaded machine must not
// turn them into time-outs); the time-limit test shortens them.
RemoteLimits test_limits() {
  // Fields not set here keep the struct's own defaults, among them the size limits and the total
  // stream time. Tests of those limits start from this value and change what they need.
  RemoteLimits l;
  l.head = 30s;
  l.body = 30s;
  return l;
}

// Drives a coroutine to its end under the test helper's deadline and strips the helper's result,
// which reports only whether the work finished in time. What comes back is the work's own result,
// so callers still have to check whether the request itself succeeded.
template <class T>
T run(rt::awaitable<T> work) {
  auto r = rt::testing::block_on_within(std::move(work));
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return std::move(*r);
}

// The expected bodies spell out these values, so changing one means changing those strings too.
// The prompt's 6 bytes also give the 1 input token expected in the statistics.
RemoteRequest simple_request() {
  RemoteRequest r;
  r.prompt = "Say hi";
  r.temperature = 0.5;
  r.max_tokens = 32;
  return r;
}

// Joins the received headers in the order they arrived, so a comparison with this string fixes the
// sending order as well as names and values. The skipped headers belong to the connection or the
// body size and not to a provider's protocol.
std::string header_list(const ReceivedRequest& r) {
  std::string out;
  for (const auto& [n, v] : r.headers) {
    // The comparison is case-sensitive: a client that sent "host" in lower case would show up in
    // the list and fail the test.
    if (n == "Host" || n == "Accept" || n == "Content-Length" || n == "Accept-Encoding") continue;
    out += n + "=" + v + ";";
  }
  return out;
}

// Reads the statistics of the one key expected under an endpoint. The snapshot is a local value,
// so looking up an unknown endpoint adds an empty entry here and not in the pool; the size check
// then records a failure and default statistics are returned, which lets the test go on.
KeyStats stats_of(RemoteBackend& b, const std::string& endpoint) {
  auto snap = b.key_pool().snapshot();
  EXPECT_EQ(snap[endpoint].size(), 1u);
  return snap[endpoint].empty() ? KeyStats{} : snap[endpoint][0];
}

// Checks target, headers and body as whole strings. The bodies list object keys in alphabetical
// order because that is how the JSON writer emits them, so a new field has to be put at its sorted
// place in the expected text.
TEST(Remote, SendsEachProtocolByteForByte) {
  ScopedEnv key(kEnv, "sk-test");
  struct Case {
    ApiProtocol protocol;
    std::string name;
    std::optional<std::string> version;
    std::string reply;
    std::string want_target, want_headers, want_body, want_text;
  } cases[] = {
      {ApiProtocol::OpenAiCompat, "gpt-4o", std::nullopt,
       R"({"choices":[{"message":{"content":"hi"}}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})",
       "/v1/chat/completions", "Authorization=Bearer sk-test;Content-Type=application/json;",
       R"({"max_tokens":32,"messages":[{"content":"Say hi","role":"user"}],"model":"gpt-4o","temperature":0.5})", "hi"},
      {ApiProtocol::AzureOpenAi, "my deploy", "2025-01-01", R"({"choices":[{"message":{"content":"az"}}]})",
       "/openai/deployments/my%20deploy/chat/completions?api-version=2025-01-01",
       "api-key=sk-test;Content-Type=application/json;",
       R"({"max_tokens":32,"messages":[{"content":"Say hi","role":"user"}],"model":"my deploy","temperature":0.5})",
       "az"},
      {ApiProtocol::Anthropic, "claude", std::nullopt, R"({"content":[{"type":"text","text":"an"}],"usage":{"input_tokens":4}})",
       "/v1/messages",
       "x-api-key=sk-test;anthropic-version=2023-06-01;anthropic-beta=prompt-caching-2024-07-31;Content-Type=application/json;",
       R"({"max_tokens":32,"messages":[{"content":"Say hi","role":"user"}],"model":"claude","temperature":0.5})", "an"},
      {ApiProtocol::Google, "gemini-x", std::nullopt, R"({"candidates":[{"content":{"parts":[{"text":"ge"}]}}]})",
       "/v1beta/models/gemini-x:generateContent?key=sk-test", "Content-Type=application/json;",
       R"({"contents":[{"parts":[{"text":"Say hi"}],"role":"user"}],"generationConfig":{"maxOutputTokens":32,"temperature":0.5}})",
       "ge"},
  };
  for (const auto& c : cases) {
    // A new server and backend for each case keep the request list and the statistics at exactly
    // one exchange. The handler reads c by reference, which holds because the server ends with the
    // loop's turn.
    LoopbackServer server([&](const ReceivedRequest&, Connection& conn) { conn.respond(200, "OK", c.reply); });
    RemoteBackend backend(http::Client::shared(), test_limits());
    // The added slash checks that joining endpoint and path gives no double slash: the targets
    // above start with a single one.
    auto model = remote_model(server.url() + "/", c.protocol, c.name, c.version);
    auto r = run(backend.execute_request(model, simple_request()));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->text, c.want_text);
    // Two of the replies, OpenAiCompat and Anthropic, carry a usage object. None states a window,
    // so the 1000 has to come from the model's context_length.
    if (r->usage) {
      EXPECT_EQ(r->usage->context_window, 1000u);
    }
    auto got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].target, c.want_target);
    EXPECT_EQ(header_list(got[0]), c.want_headers);
    EXPECT_EQ(got[0].body, c.want_body);
    // The pool keeps the endpoint as the model spells it, so the slash appended above is needed
    // here too. A count of 0 in flight shows that the key was handed back after the reply.
    auto s = stats_of(backend, server.url() + "/");
    EXPECT_EQ(s.successes, 1u);
    EXPECT_EQ(s.in_flight, 0u);
    // OpenAI-style contents are credited ("Say hi" is 6 bytes: 1 token); Gemini's parts are not.
    EXPECT_EQ(s.total_input_tokens, c.protocol == ApiProtocol::Google ? 0u : 1u);
  }
}

// A failed reply is counted for the key as either a rate limit or a failure, not both. Status 429
// decides it alone; with another status, a known code inside the JSON error object does, while the
// digits 429 in plain text do not.
TEST(Remote, FailedRepliesAndRateLimits) {
  ScopedEnv key(kEnv, "sk-test");
  struct Case {
    int status;
    std::string reason, body;
    bool rate_limited;
    // Compared as a prefix, so a row can stop where the remaining text is not its concern, as with
    // the parser's own message after "parse response: ".
    std::string want;
  } cases[] = {
      {429, "Too Many Requests", R"({"error":"slow down"})", true,
       R"(inference failed: API returned 429 Too Many Requests: {"error":"slow down"})"},
      // A "429" that is no status (a port, a model name) is an ordinary failure.
      {500, "Internal Server Error", "upstream m429 on port 4291 said 429", false,
       "inference failed: API returned 500 Internal Server Error: upstream m429 on port 4291 said 429"},
      // The provider's own rate-limit code in its error object counts.
      {503, "Service Unavailable", R"({"error":{"code":503,"status":"RESOURCE_EXHAUSTED"}})", true,
       R"(inference failed: API returned 503 Service Unavailable: {"error":{"code":503,"status":"RESOURCE_EXHAUSTED"}})"},
      {400, "Bad Request", R"({"error":{"type":"rate_limit_error","message":"m"}})", true, "inference failed: API returned 400"},
      {400, "Bad Request", R"({"error":{"code":"rate_limit_exceeded"}})", true, "inference failed: API returned 400"},
      {400, "Bad Request", "bad", false, "inference failed: API returned 400 Bad Request: bad"},
      {299, "Odd", "not json", false, "inference failed: parse response: "},
      {599, "Odd", "x", false, "inference failed: API returned 599 <unknown status code>: x"},
  };
  for (const auto& c : cases) {
    LoopbackServer server([&](const ReceivedRequest&, Connection& conn) { conn.respond(c.status, c.reason, c.body); });
    RemoteBackend backend(http::Client::shared(), test_limits());
    auto r = run(backend.execute_request(remote_model(server.url(), ApiProtocol::OpenAiCompat), simple_request()));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with(c.want)) << r.error().to_string();
    auto s = stats_of(backend, server.url());
    EXPECT_EQ(s.in_flight, 0u);
    // 299 lies in the 2xx range, so the exchange is a success for the key although the caller
    // receives an error because the body is not JSON.
    if (c.status == 299) {
      EXPECT_EQ(s.successes, 1u) << "a 2xx reply the parser refuses still counts for the key";
    } else {
      // For example, 503 with RESOURCE_EXHAUSTED must give one rate limit and no failure, and 500
      // with "429" in its text the reverse.
      EXPECT_EQ(s.rate_limits, c.rate_limited ? 1u : 0u) << c.status;
      EXPECT_EQ(s.failures, c.rate_limited ? 0u : 1u) << c.status;
    }
  }
}

// An error quotes the provider's body, and a body of 100000 bytes must not be carried whole into
// error texts.
TEST(Remote, QuotedBodyIsCapped) {
  ScopedEnv key(kEnv, "sk-test");
  std::string huge(100000, 'x');
  LoopbackServer server([&](const ReceivedRequest&, Connection& conn) { conn.respond(500, "Internal Server Error", huge); });
  RemoteBackend backend(http::Client::shared(), test_limits());
  auto r = run(backend.execute_request(remote_model(server.url(), ApiProtocol::OpenAiCompat), simple_request()));
  ASSERT_FALSE(r);
  EXPECT_LT(r.error().to_string().size(), 5000u);
  // The closing figure is the size of the whole body and not of the quoted part, so a reader can
  // tell that text was left out.
  EXPECT_TRUE(r.error().to_string().ends_with("(100000 bytes)"));
}

TEST(Remote, BothTimeLimitsCountAsFailures) {
  ScopedEnv key(kEnv, "sk-test");
  // Each case shortens only the limit it shows, so a slow machine cannot
  // trip the other one first.
  RemoteLimits head_only = test_limits();
  head_only.head = 300ms;
  // The other limit stays at 30 s, a hundred times longer than the shortened one.
  RemoteLimits body_only = test_limits();
  body_only.body = 300ms;
  struct Case {
    bool send_head;
    RemoteLimits limits;
    std::string want;
  } cases[] = {
      {false, head_only,
       "inference failed: request timed out after 300ms (QEL_HTTP_HEAD_TIMEOUT_MS: qel runtime safety timeout)"},
      {true, body_only, "inference failed: response body read timed out after 300ms (QEL_HTTP_BODY_TIMEOUT_MS)"},
  };
  for (const auto& c : cases) {
    LoopbackServer server([&](const ReceivedRequest&, Connection& conn) {
      // A complete head satisfies the head limit. It promises 100 bytes and one follows, so the
      // client is left waiting for the other 99 and only the body limit can end the read.
      if (c.send_head) conn.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{");
      // Holding the connection open makes the client's own limit the event that ends the wait,
      // instead of a closed connection, which would be a different error.
      conn.wait_for_peer_close();
    });
    RemoteBackend backend(http::Client::shared(), c.limits);
    auto r = run(backend.execute_request(remote_model(server.url(), ApiProtocol::OpenAiCompat), simple_request()));
    ASSERT_FALSE(r);
    // Compared whole, because the duration and the variable's name are what tell a user which
    // setting to change.
    EXPECT_EQ(r.error().to_string(), c.want);
    auto s = stats_of(backend, server.url());
    EXPECT_EQ(s.failures, 1u);
    EXPECT_EQ(s.in_flight, 0u);
  }
}

TEST(Remote, TransportErrorCountsAsFailure) {
  ScopedEnv key(kEnv, "sk-test");
  // The address is copied out before the server is destroyed. It was a real listening address a
  // moment ago, so the URL is well formed and the request fails only when it connects.
  std::string url;
  { LoopbackServer gone([](const ReceivedRequest&, Connection&) {}); url = gone.url(); }  // nobody listens now
  RemoteBackend backend(http::Client::shared(), test_limits());
  auto r = run(backend.execute_request(remote_model(url, ApiProtocol::OpenAiCompat), simple_request()));
  ASSERT_FALSE(r);
  // What follows the prefix comes from the transport and can differ between systems, so it is not
  // compared.
  EXPECT_TRUE(r.error().to_string().starts_with("inference failed: HTTP error: ")) << r.error().to_string();
  auto s = stats_of(backend, url);
  // The key is taken before the connection is tried, so a failed connection has to be counted and
  // the key given back.
  EXPECT_EQ(s.failures, 1u);
  EXPECT_EQ(s.in_flight, 0u);
}

TEST(Remote, GeminiKeyNeverInLogsOrErrors) {
  // Letters, digits, "-" and "_" are left as they are by percent-encoding. The key therefore looks
  // the same inside a URL as here, and one search for this text finds both forms. A key with a
  // space or "&" could slip past the checks in its encoded form.
  const std::string secret = "AIzaSECRET-key_123";
  ScopedEnv key(kEnv, secret);
  // The sink is installed before the first request so that the lines logged while sending are
  // captured too.
  auto sink = std::make_shared<log::CaptureSink>();
  log::ScopedSink scoped(sink);
  std::vector<std::string> errors;
  {
    // The provider echoes the request line (key included) in its error body.
    LoopbackServer server([&](const ReceivedRequest& req, Connection& conn) {
      // The Gemini protocol puts the key into the query, so the request target holds it in full
      // and this reply brings it back as provider text.
      conn.respond(400, "Bad Request", "bad key in " + req.target);
    });
    RemoteBackend backend(http::Client::shared(), test_limits());
    auto r = run(backend.execute_request(remote_model(server.url(), ApiProtocol::Google, "gemini-x"), simple_request()));
    ASSERT_FALSE(r);
    errors.push_back(r.error().to_string());
  }
  {
    // The second path to an error text: here no provider answers, and the message is made on the
    // client side from a failed call whose URL holds the key.
    std::string url;
    { LoopbackServer gone([](const ReceivedRequest&, Connection&) {}); url = gone.url(); }
    RemoteBackend backend(http::Client::shared(), test_limits());
    auto r = run(backend.execute_request(remote_model(url, ApiProtocol::Google, "gemini-x"), simple_request()));
    ASSERT_FALSE(r);
    errors.push_back(r.error().to_string());
  }
  // The marker shows that the echoed text was kept with the key replaced. Without this check, an
  // error that dropped the whole body would pass as well.
  EXPECT_NE(errors[0].find("[REDACTED]"), std::string::npos) << errors[0];
  for (const auto& e : errors) EXPECT_EQ(e.find(secret), std::string::npos) << e;
  // With no captured events the loop below would check nothing and still succeed.
  ASSERT_FALSE(sink->events().empty());
  bool saw_request = false;
  for (const auto& e : sink->events()) {
    // The formatted line is searched instead of the message alone, so a key in another part of the
    // printed event is found as well.
    std::string line = log::format_event(e);
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
    if (e.message == "protocol handler request") saw_request = true;
  }
  // Makes sure the log line about the request itself was among those searched, since that is where
  // the URL would most likely appear.
  EXPECT_TRUE(saw_request);
}

// A request with media the protocol cannot carry is refused before the key pool is touched. A key
// with a control character is refused later: its key has been taken by then, but nothing has been
// written to the server.
TEST(Remote, RefusalsComeBeforeAKeyIsTaken) {
  ScopedEnv key(kEnv, "sk-test");
  LoopbackServer server([](const ReceivedRequest&, Connection& conn) { conn.respond(200, "OK", "{}"); });
  RemoteBackend backend(http::Client::shared(), test_limits());
  struct Case {
    ApiProtocol protocol;
    // In the Anthropic row the audio block comes first and the video block second, yet the error
    // names video: the video check goes before the audio check whatever the order of the blocks.
    std::vector<ContentBlock> images;
    // The Azure row leaves images empty and puts the audio block into a user message, so the check
    // has to look through the messages as well.
    std::vector<Message> messages;
    std::string want;
  } cases[] = {
      {ApiProtocol::OpenAiCompat, {{ContentBlock::VideoUrl{"http://v"}}}, {},
       "mode video-content-block not implemented on backend openai: this remote protocol has no native video input "
       "path; route to a provider that implements ProtocolHandler::supports_video() (Gemini)"},
      {ApiProtocol::Anthropic, {{ContentBlock::AudioUrl{"a"}}, {ContentBlock::VideoPath{"v"}}}, {},
       "mode video-content-block not implemented on backend anthropic"},
      {ApiProtocol::AzureOpenAi, {}, {{Message::UserMultimodal{{{ContentBlock::AudioPath{"/a.wav"}}}}}},
       "mode audio-content-block not implemented on backend azure-openai: this remote protocol has no native audio "
       "input path; route to a provider that implements ProtocolHandler::supports_audio() (Gemini)"},
  };
  for (const auto& c : cases) {
    RemoteRequest req = simple_request();
    req.images = c.images;
    req.messages = c.messages;
    auto r = run(backend.execute_request(remote_model(server.url(), c.protocol), req));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with(c.want)) << r.error().to_string();
  }
  // An empty snapshot says more than a count of 0 in flight: the endpoint was never entered at
  // all. It has to be checked before the next request, which does enter it.
  EXPECT_TRUE(backend.key_pool().snapshot().empty());
  // The same audio block inside an assistant message is not looked at; Gemini takes media.
  ScopedEnv bad(kEnv, "sk-\r\nX-Injected: 1");
  // The key now holds a carriage return and a line feed. Written into a header, they would end its
  // line and turn the rest of the key into a header of its own.
  auto r = run(backend.execute_request(remote_model(server.url(), ApiProtocol::OpenAiCompat), simple_request()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "inference failed: API key QEL_REMOTE_TEST_KEY holds a control character; it was not sent");
  EXPECT_TRUE(server.requests().empty());
  // stats_of also expects one entry here, so this refusal came after the key was taken, and the
  // key must have been returned.
  EXPECT_EQ(stats_of(backend, server.url()).in_flight, 0u);
}

// The reply text is 18 bytes long and the result in the first call 9. The first call has its
// shorter result replaced, the second has none and gets the text, and "Done" stays as it was
// because the name is matched by case.
TEST(Remote, DoneToolGetsTheReplyText) {
  ScopedEnv key(kEnv, "sk-test");
  std::string reply = R"({"choices":[{"message":{"content":"eighteen byte text","tool_calls":[)"
                      R"({"function":{"name":"done","arguments":"{\"result\":\"nine byte\"}"}},)"
                      R"({"function":{"name":"done","arguments":"{}"}},)"
                      R"({"function":{"name":"Done","arguments":"{}"}}]}}]})";
  LoopbackServer server([&](const ReceivedRequest&, Connection& conn) { conn.respond(200, "OK", reply); });
  RemoteBackend backend(http::Client::shared(), test_limits());
  auto r = run(backend.execute_request(remote_model(server.url(), ApiProtocol::OpenAiCompat), simple_request()));
  ASSERT_TRUE(r);
  EXPECT_EQ(json::to_string(tool_calls_value(r->tool_calls)),
            R"([{"arguments":{"result":"eighteen byte text"},"name":"done"},{"arguments":{"result":"eighteen byte text"},"name":"done"},{"arguments":{},"name":"Done"}])");
}

// Collects a stream: its events as JSON, and the error that ended it.
struct Collected {
  std::string events;
  std::optional<std::string> error;
};

// The stream is taken by value, so the coroutine owns it until the last event has been read.
// next() gives an empty optional at the end; before that, each item is either an event or an
// error.
rt::awaitable<Collected> collect(RemoteStream stream) {
  Collected c;
  json::Array a;
  while (auto item = co_await stream.next()) {
    if (!*item) {
      c.error = item->error().to_string();
      // Reading goes on after an error, so an event that wrongly followed it would show up in the
      // list. This also requires the stream to end by itself after an error.
      continue;
    }
    a.push_back(stream_event_value(**item));
  }
  // A stream that yields no events becomes "[]", as in the case where the provider sends only an
  // error event.
  c.events = json::to_string(json::Value(std::move(a)));
  co_return c;
}

// A model with a window of 4096 tokens and an 1800-byte prompt: without a
// chosen max_tokens the answer gets half the window and the prompt goes out
// whole, streamed or not; with max_tokens 4096 chosen nothing of the prompt
// could be sent, so nothing is sent and no key is taken.
TEST(Remote, SmallWindowKeepsRoomForThePrompt) {
  ScopedEnv key(kEnv, "sk-test");
  const std::string prompt(1800, 'p');
  LoopbackServer server([](const ReceivedRequest& r, Connection& conn) {
    // One server answers both kinds of request; the flag in the body tells which form of reply the
    // client expects.
    if (r.body.find("\"stream\":true") != std::string::npos) {
      conn.stream_head();
      conn.write("data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\ndata: [DONE]\n\n");
      return;
    }
    conn.respond(200, "OK", R"({"choices":[{"message":{"content":"ok"}}]})");
  });
  RemoteBackend backend(http::Client::shared(), test_limits());
  ModelSchema model = remote_model(server.url(), ApiProtocol::OpenAiCompat);
  // The default answer limit is cut to 4096 / 2 = 2048. That leaves 4096 - 2048 - 100 = 1948
  // tokens, and 1800 bytes count as about 450, so the prompt fits whole.
  model.context_length = 4096;
  // Nothing but the prompt is set, so the expected body has no temperature and its max_tokens is
  // the computed default.
  RemoteRequest whole;
  whole.prompt = prompt;
  auto r = run(backend.execute_request(model, whole));
  ASSERT_TRUE(r) << r.error().to_string();
  StreamRequest streamed;
  streamed.prompt = prompt;
  auto s = run(backend.stream_request(model, streamed));
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(run(collect(std::move(*s))).error, std::nullopt);
  auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, R"({"max_tokens":2048,"messages":[{"content":")" + prompt + R"(","role":"user"}],"model":"gpt-4o"})");
  EXPECT_EQ(got[1].body, R"({"max_tokens":2048,"messages":[{"content":")" + prompt +
                             R"(","role":"user"}],"model":"gpt-4o","stream":true})");

  RemoteRequest chosen = whole;
  // The same number as the default limit, but now chosen by the caller. It is therefore not
  // halved, and it takes the whole window before the margin is even counted.
  chosen.max_tokens = 4096;
  auto refused = run(backend.execute_request(model, chosen));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, InferenceError::Code::InvalidRequest);
  EXPECT_EQ(refused.error().to_string(),
            "invalid request: the prompt of 1800 bytes (about 450 tokens) does not fit the context window of model "
            "gpt-4o: context_length 4096, max_tokens 4096 and a margin of 100 tokens leave no room for any of its "
            "text; pass a smaller max_tokens or a shorter prompt");
  EXPECT_EQ(server.requests().size(), 2u);
  // Both requests counted here are the accepted ones above.
  EXPECT_EQ(stats_of(backend, server.url()).total_requests, 2u) << "no key is taken for a refused prompt";
}

// Sets 16 answer tokens and no temperature; the expected stream bodies below rely on both.
StreamRequest stream_request_of(std::string prompt) {
  StreamRequest r;
  r.prompt = std::move(prompt);
  r.max_tokens = 16;
  return r;
}

TEST(RemoteStream, OpenAiAndAnthropicStreams) {
  ScopedEnv key(kEnv, "sk-test");
  // Three bytes, sent as two in one piece and one in the next. The reader must join the pieces
  // before it treats them as text, or the character would be damaged.
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    ApiProtocol protocol;
    std::string model;
    std::vector<std::string> pieces;
    std::string want_events;
    // Empty means the stream ended properly. The row without "[DONE]" shows the other case: its
    // text is still delivered, and the error comes after it.
    std::optional<std::string> want_error;
    std::string want_body;
  } cases[] = {
      {ApiProtocol::OpenAiCompat, "o3-mini",
       {": keep-alive\n\n", "data: {\"choices\":[{\"delta\":{\"content\":\"a" + euro.substr(0, 2),
        euro.substr(2) + "\"}}]}\r\n\r\n", "data: [DONE]\n\n"},
       R"([{"data":"a)" + euro + R"(","type":"text"}])", std::nullopt,
       R"({"max_completion_tokens":16,"messages":[{"content":"hi","role":"user"}],"model":"o3-mini","stream":true,"tool_choice":"auto","tools":[]})"},
      {ApiProtocol::OpenAiCompat, "gpt-4o",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"partial\"}}]}\n\n"},
       R"([{"data":"partial","type":"text"}])", "inference failed: stream ended before the provider finished its answer",
       R"({"max_tokens":16,"messages":[{"content":"hi","role":"user"}],"model":"gpt-4o","stream":true,"tool_choice":"auto","tools":[]})"},
      {ApiProtocol::Anthropic, "claude",
       {"event: content_block_start\ndata: {\"index\":0,\"content_block\":{\"type\":\"tool_use\",\"id\":\"t\",\"name\":\"f\"}}\n\n",
        "event: content_block_delta\ndata: {\"index\":0,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{}\"}}\n\n",
        "event: message_stop\ndata: {}\n\n"},
       R"([{"index":0,"name":"f","type":"tool_start"},{"data":"{}","index":0,"type":"tool_delta"}])", std::nullopt,
       R"({"max_tokens":16,"messages":[{"content":"hi","role":"user"}],"model":"claude","stream":true,"tools":[]})"},
      {ApiProtocol::Anthropic, "claude", {"event: error\ndata: {\"type\":\"overloaded_error\"}\n\n"}, "[]",
       R"(inference failed: provider stream error: {"type":"overloaded_error"})",
       R"({"max_tokens":16,"messages":[{"content":"hi","role":"user"}],"model":"claude","stream":true,"tools":[]})"},
  };
  for (const auto& c : cases) {
    LoopbackServer server([&](const ReceivedRequest&, Connection& conn) {
      conn.stream_head();
      for (const auto& p : c.pieces) {
        conn.write(p);
        std::this_thread::sleep_for(2ms);  // separate pieces; the result does not depend on it
      }
    });
    RemoteBackend backend(http::Client::shared(), test_limits());
    auto req = stream_request_of("hi");
    // Present but empty, which is not the same as unset: the expected bodies contain "tools":[],
    // and the OpenAI ones also "tool_choice". A request that leaves tools unset sends neither.
    req.tools = json::Array{};
    auto stream = run(backend.stream_request(remote_model(server.url(), c.protocol, c.model), req));
    ASSERT_TRUE(stream) << stream.error().to_string();
    auto got = run(collect(std::move(*stream)));
    EXPECT_EQ(got.events, c.want_events);
    EXPECT_EQ(got.error, c.want_error);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body, c.want_body);
    auto s = stats_of(backend, server.url());
    EXPECT_EQ(s.in_flight, 0u);
    // A stream is counted once, when its outcome is known. The failing rows were answered with a
    // good head, so the head alone cannot count as a success.
    EXPECT_EQ(s.successes + s.failures, 1u);
    EXPECT_EQ(s.failures, c.want_error ? 1u : 0u);
  }
}

// A provider that never stops: text in large pieces, events that carry no text
// (only the raw bytes count), one character every 50 ms. Each is cut by its
// limit with an error naming the limit and its variable, and the key counts a
// failure. The error does not repeat what came: that went to the consumer.
TEST(RemoteStream, EndlessStreamsAreCutByTheirLimits) {
  ScopedEnv key(kEnv, "sk-test");
  // One piece is 16384 bytes of text and 46 bytes around it, 16430 in all. A limit of 1048576
  // bytes has room for 63 whole pieces, so the cut falls inside the 64th.
  const std::string text_16k = "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(16 * 1024, 'x') + "\"}}]}\n\n";
  // An event of 34 bytes with no text in it. A limit that counted only text would never be reached
  // by these.
  const std::string empty_delta = "data: {\"choices\":[{\"delta\":{}}]}\n\n";
  const std::string one_char = "data: {\"choices\":[{\"delta\":{\"content\":\"y\"}}]}\n\n";
  struct Case {
    const char* name;
    std::string piece;
    std::chrono::milliseconds every;
    uint64_t max_bytes;
    // Set to 600 s where the size limit is to end the stream. The last row does the opposite: at
    // 20 characters a second it comes nowhere near 64 MB in 1500 ms.
    std::chrono::milliseconds total;
    std::string want_error_start;
  } cases[] = {
      {"text in 16 KB pieces", text_16k, 0ms, 1 << 20, 600s,
       "inference failed: stream larger than its size limit of 1048576 bytes (QEL_HTTP_MAX_BODY_BYTES): cut off after "},
      {"events without text", empty_delta, 0ms, 1 << 20, 600s,
       "inference failed: stream larger than its size limit of 1048576 bytes (QEL_HTTP_MAX_BODY_BYTES): cut off after "},
      {"a character every 50 ms", one_char, 50ms, 64 << 20, 1500ms,
       "inference failed: stream still running after its total time limit of 1500ms "
       "(QEL_HTTP_STREAM_TOTAL_TIMEOUT_MS): cut off after "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](const ReceivedRequest&, Connection& conn) {
      conn.stream_head();
      // write returns false once the client has closed the connection. That is the handler's only
      // way out, so a client that failed to cut the stream would keep it running.
      while (conn.write(c.piece)) {
        if (c.every.count() > 0) std::this_thread::sleep_for(c.every);
      }
    });
    RemoteLimits limits = test_limits();
    limits.max_body_bytes = c.max_bytes;
    limits.stream_total = c.total;
    RemoteBackend backend(http::Client::shared(), limits);
    auto stream = run(backend.stream_request(remote_model(server.url(), ApiProtocol::OpenAiCompat), stream_request_of("x")));
    ASSERT_TRUE(stream) << stream.error().to_string();
    uint64_t text_bytes = 0;
    std::optional<std::string> error;
    // The coroutine writes to locals through the lambda's captures, so the lambda must outlive it.
    // It does, being a named variable while run blocks until the end. The returned bool carries no
    // meaning; it gives run a value to hand back.
    auto drain = [&](RemoteStream s) -> rt::awaitable<bool> {
      while (auto item = co_await s.next()) {
        if (!*item) {
          error = item->error().to_string();
        } else if (const auto* t = std::get_if<StreamEvent::Text>(&(*item)->value)) {
          text_bytes += t->text.size();
        }
      }
      co_return true;
    };
    run(drain(std::move(*stream)));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with(c.want_error_start)) << *error;
    // 32 characters are enough for the figure after "cut off after " but not for any sizeable part
    // of the received text.
    EXPECT_LT(error->size(), c.want_error_start.size() + 32) << "the error carries no received text";
    // The limit counts raw bytes with the JSON around the text, so the text alone cannot come to
    // more.
    EXPECT_LE(text_bytes, c.max_bytes);
    auto s = stats_of(backend, server.url());
    EXPECT_EQ(s.in_flight, 0u);
    EXPECT_EQ(s.failures, 1u);
  }
}

// The limits' variables: whole positive milliseconds replace the defaults;
// anything else leaves them; a huge number is a hundred years, never a
// negative time that would end every call at once.
TEST(RemoteStream, LimitsFromTheEnvironment) {
  // 100 years of 365 days are 3153600000000 ms, far beyond 32 bits; the ll suffix makes the whole
  // product 64-bit. The last row of the table is this value plus one and must come back capped.
  const auto hundred_years = std::chrono::milliseconds(100ll * 365 * 24 * 3600 * 1000);
  struct Case {
    // Only plain digits are accepted: a blank, a sign, a fraction, a hex prefix or a unit leaves
    // the default. Leading zeros are harmless, so "0001500" is 1500. The two longest numbers are
    // the largest 64-bit value and one that no longer fits into 64 bits.
    const char* value;
    std::chrono::milliseconds want;
  } cases[] = {
      {"1500", 1500ms}, {"0", 30min}, {"-5", 30min}, {"1.5", 30min}, {"", 30min},
      {" -1", 30min}, {" 1500", 30min}, {"1500 ", 30min}, {"+1500", 30min}, {"0x10", 30min},
      {"1500ms", 30min}, {"0001500", 1500ms},
      {"18446744073709551615", hundred_years}, {"99999999999999999999", hundred_years},
      {"3153600000001", hundred_years},
  };
  for (const auto& c : cases) {
    ScopedEnv total("QEL_HTTP_STREAM_TOTAL_TIMEOUT_MS", c.value);
    ScopedEnv head("QEL_HTTP_HEAD_TIMEOUT_MS", c.value);
    const RemoteLimits l = RemoteLimits::from_env();
    EXPECT_EQ(l.stream_total, c.want) << c.value;
    // 30min in the table stands for "default kept", and the default for the head is 150 s. A row
    // that set 1800000 on purpose would be mistaken for the default here.
    EXPECT_EQ(l.head, c.want == 30min ? 150s : c.want) << c.value;
  }
  // The byte limits take digits only too; a blank and a sign leave the default.
  struct Bytes {
    const char* value;
    uint64_t want_body;
    // The defaults are 64 MB for a body and 1 MB for an event. A number too large for the type
    // becomes the type's largest value instead of falling back to the default.
    std::size_t want_event;
  } bytes[] = {
      {"2048", 2048, 2048}, {" -1", 64ull << 20, 1 << 20}, {"-1", 64ull << 20, 1 << 20},
      {"0", 64ull << 20, 1 << 20}, {"99999999999999999999", UINT64_MAX, SIZE_MAX},
  };
  for (const auto& b : bytes) {
    ScopedEnv body("QEL_HTTP_MAX_BODY_BYTES", b.value);
    ScopedEnv event("QEL_HTTP_MAX_EVENT_BYTES", b.value);
    const RemoteLimits l = RemoteLimits::from_env();
    EXPECT_EQ(l.max_body_bytes, b.want_body) << b.value;
    // The audio limit is read from the same variable as the body limit but has its own default of
    // 256 MB. An explicit 67108864 in the table would be taken for the body default and fail this
    // line.
    EXPECT_EQ(l.max_audio_bytes, b.want_body == (64ull << 20) ? 256ull << 20 : b.want_body) << b.value;
    EXPECT_EQ(l.max_sse_block_bytes, b.want_event) << b.value;
  }
}

// A stream goes through the same window check and prompt fitting as a whole
// request: max_tokens that leave no room for the prompt are refused with the
// same error before a key is taken or a byte sent, and a prompt longer than
// the window is cut to the same text.
TEST(RemoteStream, WindowCheckAndPromptFittingAsForAWholeRequest) {
  ScopedEnv key(kEnv, "sk-test");
  LoopbackServer server([](const ReceivedRequest& r, Connection& conn) {
    if (r.body.find("\"stream\":true") != std::string::npos) {
      conn.stream_head();
      conn.write("data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\ndata: [DONE]\n\n");
      return;
    }
    conn.respond(200, "OK", R"({"choices":[{"message":{"content":"ok"}}]})");
  });
  RemoteBackend backend(http::Client::shared(), test_limits());
  const ModelSchema model = remote_model(server.url(), ApiProtocol::OpenAiCompat);  // context_length 1000
  // 900 is the exact edge: with the margin of 100 it uses up all 1000 tokens. The two largest
  // values would wrap around in a plain 64-bit sum with the margin or the prompt's tokens, or come
  // close to it, and must be refused like the rest.
  for (uint64_t max_tokens : {uint64_t{1000}, uint64_t{900}, uint64_t{1} << 63, UINT64_MAX}) {
    SCOPED_TRACE(max_tokens);
    RemoteRequest whole;
    whole.prompt = "Say hi";
    whole.max_tokens = max_tokens;
    StreamRequest streamed;
    streamed.prompt = "Say hi";
    streamed.max_tokens = max_tokens;
    auto refused_whole = run(backend.execute_request(model, whole));
    auto refused_stream = run(backend.stream_request(model, streamed));
    ASSERT_FALSE(refused_whole);
    ASSERT_FALSE(refused_stream);
    EXPECT_EQ(refused_stream.error().code, InferenceError::Code::InvalidRequest);
    // The errors are compared as whole values, so the streamed and the whole request must agree in
    // code and text.
    EXPECT_EQ(refused_stream.error(), refused_whole.error());
  }
  // This check and the next must stay ahead of the accepted requests below, which reach the server
  // and enter a key.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(backend.key_pool().snapshot().empty()) << "no key is taken for a refused request";

  // Longer than the window: both send the same cut prompt.
  std::string prompt;
  // At least 8000 bytes are about 2000 tokens, while 1000 - 100 - 100 = 800 remain, so the prompt
  // has to be cut. The numbered lines differ from each other, so a cut at another place would show
  // in the comparison.
  for (int i = 0; prompt.size() < 8000; ++i) prompt += "line " + std::to_string(i) + " of a long prompt\n";
  for (std::optional<std::string> context : {std::optional<std::string>(), std::optional<std::string>("ctx")}) {
    RemoteRequest whole;
    whole.prompt = prompt;
    // The same text goes into system here and into context for the stream; the comparison below
    // requires both to produce the same messages.
    whole.system = context;
    whole.max_tokens = 100;
    StreamRequest streamed;
    streamed.prompt = prompt;
    streamed.context = context;
    streamed.max_tokens = 100;
    // The whole request goes first and the stream second. The loop over the received requests
    // relies on this order: even positions are whole requests, odd ones streams.
    ASSERT_TRUE(run(backend.execute_request(model, whole)));
    auto s = run(backend.stream_request(model, streamed));
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(run(collect(std::move(*s))).error, std::nullopt);
  }
  auto got = server.requests();
  ASSERT_EQ(got.size(), 4u);
  for (std::size_t i = 0; i < 4; i += 2) {
    auto whole = json::parse(got[i].body);
    auto streamed = json::parse(got[i + 1].body);
    ASSERT_TRUE(whole && streamed);
    const json::Value& messages = (*streamed)["messages"];
    // The prompt is read from the last message, since a context can add another message to the
    // list.
    const json::Value& last = messages[messages.get_array()->size() - 1];
    ASSERT_TRUE(last["content"].get_string());
    EXPECT_TRUE(last["content"].get_string()->starts_with("[...truncated...]\n")) << got[i + 1].body;
    EXPECT_LT(last["content"].get_string()->size(), prompt.size());
    // Only the messages are compared, because the streamed body differs elsewhere by its "stream"
    // field.
    EXPECT_EQ(messages, (*whole)["messages"]) << "the stream sends what a whole request sends";
  }
}

// QEL_HTTP_STREAM_TOTAL_TIMEOUT_MS runs from the request on: a server that
// accepts and never answers, or answers an error whose body never ends, is
// cut by it although the head and body limits are far away.
TEST(RemoteStream, TotalLimitCoversTheWaitForTheReply) {
  ScopedEnv key(kEnv, "sk-test");
  struct Case {
    const char* name;
    bool send_head;
    std::string want;
  } cases[] = {
      {"no head", false,
       "inference failed: stream request got no reply within its total time limit of 300ms "
       "(QEL_HTTP_STREAM_TOTAL_TIMEOUT_MS)"},
      {"an error body that never ends", true, "inference failed: API returned 500 Internal Server Error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](const ReceivedRequest&, Connection& conn) {
      // The status is complete but 99 of the promised bytes never come, so the wait moves from the
      // head to the error body.
      if (c.send_head) conn.write("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\n{");
      conn.wait_for_peer_close();
    });
    RemoteLimits limits = test_limits();
    limits.head = 3600s;  // far beyond the test's own deadline: only the total limit can end it
    limits.body = 3600s;
    limits.stream_total = 300ms;
    RemoteBackend backend(http::Client::shared(), limits);
    auto r = run(backend.stream_request(remote_model(server.url(), ApiProtocol::OpenAiCompat), stream_request_of("x")));
    ASSERT_FALSE(r);
    // An exact match: in the second row nothing follows the colon, so the status is still reported
    // when time runs out, while the single byte received is not quoted.
    EXPECT_EQ(r.error().to_string(), c.want);
    auto s = stats_of(backend, server.url());
    EXPECT_EQ(s.failures, 1u);
    EXPECT_EQ(s.in_flight, 0u);
  }
}

// The size limits' errors name the variable that sets them: one event-stream
// block, and a whole reply held in memory.
TEST(Remote, SizeLimitErrorsNameTheirVariable) {
  ScopedEnv key(kEnv, "sk-test");
  LoopbackServer server([](const ReceivedRequest& r, Connection& conn) {
    if (r.body.find("\"stream\":true") != std::string::npos) {
      conn.stream_head();
      // A block ends at a blank line, which never comes. The 4096 bytes pass the limit of 1024
      // while the reader is still collecting.
      conn.write("data: " + std::string(4096, 'x'));  // one block, never ended
      conn.wait_for_peer_close();
      return;
    }
    // Leading blanks are valid in JSON, so this reply would parse if it were read whole. Only its
    // size can make the request fail.
    conn.respond(200, "OK", std::string(4096, ' ') + R"({"choices":[{"message":{"content":"ok"}}]})");
  });
  const ModelSchema model = remote_model(server.url(), ApiProtocol::OpenAiCompat);
  RemoteLimits event_limit = test_limits();
  event_limit.max_sse_block_bytes = 1024;
  RemoteBackend streaming(http::Client::shared(), event_limit);
  auto stream = run(streaming.stream_request(model, stream_request_of("x")));
  ASSERT_TRUE(stream) << stream.error().to_string();
  // The head arrived in order, so stream_request succeeds and the error is delivered through the
  // stream.
  EXPECT_EQ(run(collect(std::move(*stream))).error,
            "inference failed: event stream block exceeds 1024 bytes (QEL_HTTP_MAX_EVENT_BYTES)");
  RemoteLimits body_limit = test_limits();
  body_limit.max_body_bytes = 1024;
  RemoteBackend backend(http::Client::shared(), body_limit);
  auto whole = run(backend.execute_request(model, simple_request()));
  ASSERT_FALSE(whole);
  const std::string text = whole.error().to_string();
  EXPECT_TRUE(text.starts_with("inference failed: read body: ")) << text;
  EXPECT_TRUE(text.ends_with(" exceeds 1024 bytes (QEL_HTTP_MAX_BODY_BYTES)")) << text;
}

TEST(RemoteStream, RefusedAndFailedRequests) {
  ScopedEnv key(kEnv, "sk-test");
  LoopbackServer server([](const ReceivedRequest&, Connection& conn) {
    conn.respond(429, "Too Many Requests", R"({"error":"slow"})");
  });
  RemoteBackend backend(http::Client::shared(), test_limits());
  // The server would answer 429, so an error that speaks of streaming shows that the refusal was
  // made before sending.
  auto gem = run(backend.stream_request(remote_model(server.url(), ApiProtocol::Google, "g"), stream_request_of("x")));
  ASSERT_FALSE(gem);
  EXPECT_EQ(gem.error().to_string(), "inference failed: streaming not supported for Google protocol");
  auto video = stream_request_of("x");
  video.images = std::vector<ContentBlock>{{ContentBlock::VideoBase64{"AA", "video/mp4"}}};
  EXPECT_FALSE(run(backend.stream_request(remote_model(server.url(), ApiProtocol::OpenAiCompat), video)));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(backend.key_pool().snapshot().empty()) << "no key is taken for a refused request";
  // The first request here that reaches the server. A bad status is known before any event is
  // read, so the error comes from stream_request itself and no stream is handed out.
  auto limited = run(backend.stream_request(remote_model(server.url(), ApiProtocol::OpenAiCompat), stream_request_of("x")));
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().to_string(), R"(inference failed: API returned 429 Too Many Requests: {"error":"slow"})");
  auto s = stats_of(backend, server.url());
  EXPECT_EQ(s.rate_limits, 1u);
  EXPECT_EQ(s.in_flight, 0u);
}

TEST(RemoteStream, DroppedConsumerReleasesTheKey) {
  ScopedEnv key(kEnv, "sk-test");
  // Written by the server's handler and read by the test, hence atomic. It is declared before the
  // server so that it outlives the handler that refers to it.
  std::atomic<bool> peer_closed{false};
  LoopbackServer server([&](const ReceivedRequest&, Connection& conn) {
    conn.stream_head();
    // Far more events than the channel holds: the task blocks until the consumer goes.
    std::string chunk = "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n";
    // Up to 100000 events of 47 bytes, about 4.7 MB. The bound keeps the loop finite, and a failed
    // write ends it earlier once the client has closed.
    for (int i = 0; i < 100000 && conn.write(chunk); ++i) {
    }
    peer_closed = true;
  });
  RemoteBackend backend(http::Client::shared(), test_limits());
  {
    auto stream = run(backend.stream_request(remote_model(server.url(), ApiProtocol::OpenAiCompat), stream_request_of("x")));
    ASSERT_TRUE(stream);
    // Receiving one event proves that the stream was running when it is dropped, so the test
    // covers a stream given up midway and not one that never started.
    auto first = run(stream->next());
    ASSERT_TRUE(first && *first);
  }  // dropped here
  // Wait for the reading task to notice (it closes the connection when it ends).
  ASSERT_TRUE(qel::testing::wait_until([&] { return peer_closed.load(); })) << "the reading task did not end";
  // The key may be returned slightly after the connection closes, so this is waited for as well
  // instead of being checked at once.
  EXPECT_TRUE(qel::testing::wait_until([&] { return stats_of(backend, server.url()).in_flight == 0; }));
  auto s = stats_of(backend, server.url());
  EXPECT_EQ(s.in_flight, 0u);
  // The consumer's decision to stop says nothing about the key, so none of the three outcomes may
  // be counted.
  EXPECT_EQ(s.successes + s.failures + s.rate_limits, 0u) << "released, not counted";
}

}  // namespace
}  // namespace qel::inference
