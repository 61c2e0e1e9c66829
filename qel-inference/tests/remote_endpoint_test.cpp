// Endpoints, request URLs and prompt truncation.
#include <gtest/gtest.h>

#include <string>

#include "qel/base/http.hpp"
#include "qel/base/log.hpp"
#include "qel/inference/remote/remote.hpp"
#include "qel/inference/remote/remote_endpoint.hpp"
#include "qel/inference/remote/truncate.hpp"

namespace qel::inference {
namespace {

ModelSchema model_with(ModelSource source, std::string name = "m") {
  ModelSchema m;
  m.id = "id-1";
  m.name = std::move(name);
  m.source = std::move(source);
  return m;
}

TEST(RemoteEndpoint, EndpointAndProtocolBySource) {
  auto remote = model_with({ModelSource::RemoteApi{"https://api.x/", "K", {}, std::nullopt, ApiProtocol::Anthropic}});
  auto e = remote_endpoint_of(remote);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->endpoint, "https://api.x/");
  EXPECT_EQ(e->protocol, ApiProtocol::Anthropic);
  auto ollama = model_with({ModelSource::Ollama{"tag", "http://h:1"}}, "llama");
  EXPECT_EQ(remote_endpoint_of(ollama)->endpoint, "http://h:1");
  EXPECT_EQ(remote_endpoint_of(ollama)->protocol, ApiProtocol::OpenAiCompat);
  EXPECT_EQ(remote_model_name(ollama), "llama");
  auto vllm = model_with({ModelSource::VllmMlx{"http://v", "served"}});
  EXPECT_EQ(remote_model_name(vllm), "served");
  for (ModelSource s : {ModelSource{ModelSource::Local{"r"}}, ModelSource{ModelSource::Mlx{"r"}},
                        ModelSource{ModelSource::Proprietary{"p"}}}) {
    auto r = remote_endpoint_of(model_with(s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "inference failed: model id-1 is not remote");
  }
}

TEST(RemoteEndpoint, JoinEndpointUrl) {
  struct Case {
    const char* endpoint;
    const char* path;
    const char* want;
  } cases[] = {
      {"http://h/", "/v1/messages", "http://h/v1/messages"},
      {"http://h//", "/v1/messages", "http://h/v1/messages"},
      {"http://h/v1/chat/completions/", "/v1/chat/completions", "http://h/v1/chat/completions"},
      {"http://h/api", "/v1/messages", "http://h/api/v1/messages"},
      {"http://h/api/v1/messages", "/v1/messages", "http://h/api/v1/messages"},
      {"http://h/", "", "http://h"},
      {"http://h/", "///", "http://h"},
      {"http://h/é", "/x", "http://h/é/x"},
      {"http://h/xv1/messages", "/v1/messages", "http://h/xv1/messages"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_endpoint_url(c.endpoint, c.path), c.want) << c.endpoint << c.path;
}

TEST(RemoteEndpoint, RequestUrlsEncodeWhatTheyInsert) {
  EXPECT_EQ(request_url("http://h/", ApiProtocol::Google, "gemini-2.0-flash", "k&x=1 #", std::nullopt),
            "http://h/v1beta/models/gemini-2.0-flash:generateContent?key=k%26x%3D1%20%23");
  EXPECT_EQ(request_url("http://h//", ApiProtocol::AzureOpenAi, "my deploy/../x", "k", std::nullopt),
            "http://h/openai/deployments/my%20deploy%2F..%2Fx/chat/completions?api-version=2024-10-21");
  EXPECT_EQ(request_url("http://h", ApiProtocol::AzureOpenAi, "d", "k", std::string("2025-01-01&a=b")),
            "http://h/openai/deployments/d/chat/completions?api-version=2025-01-01%26a%3Db");
  EXPECT_EQ(request_url("http://h/", ApiProtocol::OpenAiCompat, "m", "k", std::nullopt), "http://h/v1/chat/completions");
  EXPECT_EQ(request_url("http://h/", ApiProtocol::OpenAiResponses, "m", "k", std::nullopt),
            "http://h/v1/chat/completions");
  EXPECT_EQ(request_url("http://h/", ApiProtocol::Anthropic, "m", "k", std::nullopt), "http://h/v1/messages");
  // As the request logs show them: the key in the query never.
  EXPECT_EQ(http::redact_url("http://h/v1beta/models/m:generateContent?key=s%26e"),
            "http://h/v1beta/models/m:generateContent?[REDACTED]");
  EXPECT_EQ(http::redact_url("http://h/x?a=1&key=s"), "http://h/x?[REDACTED]");
}

struct Truncation {
  std::string prompt;
  std::optional<std::string> context;
  std::optional<json::Array> tools;
  uint64_t max_tokens;
  uint64_t window;
  std::string want;
  bool warns;
};

TEST(Truncate, Table) {
  std::string long_prompt(20000, 'a');
  std::string p3599(3599, 'b'), p3600(3600, 'b');
  // 3600 bytes keep their last 3596: make the tail start mid-line.
  std::string lines = std::string(10, 'x') + "\n" + std::string(3589, 'y');  // 3600 bytes
  Truncation cases[] = {
      {long_prompt, std::nullopt, std::nullopt, 4096, 100000, long_prompt, false},
      {"12345678", std::nullopt, std::nullopt, 900, 1000, "[...truncated...]\n", true},
      {p3599, std::string(), std::nullopt, 0, 1000, p3599, false},
      {p3600, std::string(), std::nullopt, 0, 1000, "[...truncated...]\n" + std::string(3596, 'b'), true},
      {"line one\nline two tail", std::nullopt, std::nullopt, 0, 104, "[...truncated...]\nline two tail", true},
      {"", std::nullopt, std::nullopt, 900, 1000, "", true},
      // tools present but empty count one token: 3596 + ... window 1000, reserve 101 -> 899 available
      {p3600, std::nullopt, json::Array{}, 0, 1000, "[...truncated...]\n" + std::string(3596, 'b'), true},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<log::CaptureSink>();
    log::ScopedSink scoped(sink);
    EXPECT_EQ(truncate_prompt_to_context(c.prompt, c.context, c.tools, c.max_tokens, c.window), c.want)
        << c.prompt.substr(0, 20);
    auto warned = sink->events_with_message("truncating prompt to fit context window (prefer compaction via qel-memgine)");
    EXPECT_EQ(warned.size(), c.warns ? 1u : 0u);
  }
  // A cut inside a multi-byte character starts at the next character; the result is valid UTF-8.
  std::string euros;
  for (int i = 0; i < 1000; ++i) euros += "\xE2\x82\xAC";  // 3000 bytes; keep 2000 starts mid-character
  EXPECT_EQ(truncate_prompt_to_context(euros, std::nullopt, std::nullopt, 0, 600),
            "[...truncated...]\n" + euros.substr(1002));
}

// A prompt of which no text would be left is refused with the figures that
// made it so; one that keeps any text is cut as truncate_prompt_to_context
// cuts it, and an empty prompt loses nothing.
TEST(Truncate, PromptsThatWouldKeepNothingAreRefused) {
  const std::string refused = "invalid request: the prompt of ";
  const std::string no_room =
      " and a margin of 100 tokens leave no room for any of its text; pass a smaller max_tokens or a shorter prompt";
  struct Case {
    const char* name;
    std::string prompt;
    std::optional<std::string> context;
    uint64_t max_tokens, window;
    std::string want;  // the prompt sent, or the error's display text
  } cases[] = {
      {"window taken by max_tokens", "12345678", std::nullopt, 900, 1000,
       refused + "8 bytes (about 2 tokens) does not fit the context window of model m: context_length 1000, "
                 "max_tokens 900" + no_room},
      {"the kept bytes are a partial line", "aaaa bbbb\n", std::nullopt, 0, 101,
       refused + "10 bytes (about 2 tokens) does not fit the context window of model m: context_length 101, "
                 "max_tokens 0" + no_room},
      {"context takes the rest", "12345678", std::string(400, 'c'), 800, 1000,
       refused + "8 bytes (about 2 tokens) does not fit the context window of model m: context_length 1000, "
                 "max_tokens 800, context and tool definitions about 100 tokens" + no_room},
      {"max_tokens near 2^64 does not wrap around", "hi", std::nullopt, UINT64_MAX, 4096,
       refused + "2 bytes (about 1 tokens) does not fit the context window of model m: context_length 4096, "
                 "max_tokens 18446744073709551615" + no_room},
      {"some text is kept", "line one\nline two tail", std::nullopt, 0, 104, "[...truncated...]\nline two tail"},
      {"nothing to lose", "", std::nullopt, 900, 1000, ""},
      {"fits", std::string(1800, 'p'), std::nullopt, 2048, 4096, std::string(1800, 'p')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fit_prompt_to_context(c.prompt, c.context, std::nullopt, c.max_tokens, c.window, "m");
    EXPECT_EQ(r ? *r : r.error().to_string(), c.want);
    if (!r) {
      EXPECT_EQ(r.error().code, InferenceError::Code::InvalidRequest);
    }
  }
}

// A memory context beside a prompt: whole when everything fits, else its
// first whole lines within what the window leaves once the whole prompt, the
// tools, max_tokens and the margin are counted; nothing when no line fits.
// Whatever it keeps, the prompt then goes out whole.
TEST(Truncate, MemoryContextIsFittedBesideTheWholePrompt) {
  std::string ten_lines;  // 10 lines of 200 bytes, the newline included
  for (int i = 0; i < 10; ++i) ten_lines += std::string(199, static_cast<char>('a' + i)) + "\n";
  const std::string six_lines = ten_lines.substr(0, 6 * 200 - 1);
  const std::string prompt(400, 'q');  // 100 tokens
  struct Case {
    const char* name;
    std::string context, prompt;
    std::optional<json::Array> tools;
    uint64_t max_tokens, window;
    std::optional<std::string> want;
  } cases[] = {
      // window 1000 - (500 + 100) = 400 for prompt and context: 300 tokens, 1200 bytes of context
      {"fits as it is", "## Current Facts\n- [f1] a: b", prompt, std::nullopt, 500, 1000, "## Current Facts\n- [f1] a: b"},
      {"first whole lines", ten_lines, prompt, std::nullopt, 500, 1000, six_lines},
      {"tools take their share", ten_lines, prompt, json::Array{json::Value(std::string(396, 't'))}, 500, 1000,
       ten_lines.substr(0, 4 * 200 - 1)},
      {"no line fits", std::string(1300, 'x') + "\nshort", prompt, std::nullopt, 500, 1000, std::nullopt},
      {"the prompt leaves no room", ten_lines, std::string(1600, 'q'), std::nullopt, 500, 1000, std::nullopt},
      {"max_tokens takes the window", ten_lines, prompt, std::nullopt, UINT64_MAX, 1000, std::nullopt},
      {"empty", "", prompt, std::nullopt, 500, 1000, std::nullopt},
      {"a large window", ten_lines, prompt, std::nullopt, 4096, 40960, ten_lines},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = fit_context_to_window(c.context, c.prompt, c.tools, c.max_tokens, c.window);
    EXPECT_EQ(got, c.want);
    if (got) {
      auto sent = fit_prompt_to_context(c.prompt, got, c.tools, c.max_tokens, c.window, "m");
      ASSERT_TRUE(sent) << sent.error().to_string();
      EXPECT_EQ(*sent, c.prompt) << "the prompt goes out whole";
    }
  }
}

// A limit nobody chose leaves at least half of a known window to the prompt;
// a chosen one, or any limit for a model of unknown window, is sent as it is.
TEST(Truncate, AnswerTokenLimit) {
  struct Case {
    MaxTokens max_tokens;
    uint64_t context_length, want;
  } cases[] = {
      {MaxTokens{}, 4096, 2048},   {MaxTokens{}, 4196, 2098},  {MaxTokens{}, 8192, 4096},
      {MaxTokens{}, 100000, 4096}, {MaxTokens{}, 0, 4096},     {MaxTokens{4096}, 4096, 4096},
      {MaxTokens{100}, 4096, 100}, {MaxTokens{9000}, 0, 9000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_token_limit(c.max_tokens, c.context_length), c.want)
        << c.max_tokens.value << (c.max_tokens.given ? " given" : " default") << ", window " << c.context_length;
  }
}

}  // namespace
}  // namespace qel::inference
