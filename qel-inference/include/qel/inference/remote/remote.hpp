#pragma once
// RemoteBackend: generation requests to hosted models, whole (execute_request,
// send_request) or streamed (stream_request), over the shared HTTP client.
//
// Every request takes a key from the KeyPool after its content has been
// checked, and ends that key's in-flight count on every exit: a reply (success
// or failure, a 429 status or the provider's rate-limit error code counting
// as a rate limit), a transport error or a time-out (both failures), or a
// stream its consumer dropped (released without an outcome). API keys never
// appear in a log event or an error text; quoted reply bodies are capped.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/http.hpp"
#include "qel/base/rt.hpp"
#include "qel/base/rt_channel.hpp"
#include "qel/inference/models/settings.hpp"
#include "qel/inference/remote/key_pool.hpp"
#include "qel/inference/remote/protocol.hpp"
#include "qel/inference/request/params.hpp"

namespace qel::inference {

struct RemoteLimits {
  std::chrono::milliseconds connect{10'000};  // opening the connection
  std::chrono::milliseconds head{150'000};  // sending and waiting for the reply head
  std::chrono::milliseconds body{120'000};  // reading a whole (non-streamed) reply body
  std::chrono::milliseconds stream_idle{120'000};  // between two pieces of a streamed reply
  // A streamed reply's whole time, from the request on: far beyond any honest
  // answer, but a provider that keeps sending cannot hold a call for ever.
  std::chrono::milliseconds stream_total{30 * 60'000};
  // A whole reply body held in memory; also what a streamed reply may send in
  // all (its raw bytes: the answer's text comes out of them).
  std::uint64_t max_body_bytes = 64ull << 20;
  std::uint64_t max_audio_bytes = 256ull << 20;  // a synthesized audio reply held in memory
  std::size_t max_sse_block_bytes = 1 << 20;   // one event-stream block (one event and its fields)
  std::size_t max_quoted_body_bytes = 4096;    // of a reply body quoted in an error text
  std::string ca_file;                         // empty: the system's trust store

  // The defaults above, each replaced by its environment variable when that
  // holds a number it can use (qel::env::number; times past a hundred years
  // are a hundred years): QEL_HTTP_CONNECT_TIMEOUT_MS,
  // QEL_HTTP_HEAD_TIMEOUT_MS, QEL_HTTP_BODY_TIMEOUT_MS,
  // QEL_HTTP_STREAM_IDLE_TIMEOUT_MS, QEL_HTTP_STREAM_TOTAL_TIMEOUT_MS (so a
  // stalled peer can be tried in seconds); QEL_HTTP_MAX_BODY_BYTES replaces
  // both body caps, QEL_HTTP_MAX_EVENT_BYTES the event-stream block's.
  static RemoteLimits from_env();
};

// The inputs of one non-streamed generation.
struct RemoteRequest {
  std::string prompt;
  std::optional<std::string> system;  // the context text
  double temperature = -1.0;          // negative: none sent
  MaxTokens max_tokens{};             // one nobody chose takes at most half a known window
  uint64_t budget_tokens = 0;
  std::optional<json::Array> tools;
  std::optional<std::vector<ContentBlock>> images;
  std::optional<std::vector<Message>> messages;
  bool cache_control = false;
};

// The inputs of one streamed generation.
struct StreamRequest {
  std::string prompt;
  std::optional<std::string> context;
  std::optional<std::vector<ContentBlock>> images;
  std::optional<json::Array> tools;
  MaxTokens max_tokens{};  // as for RemoteRequest
  double temperature = -1.0;
  std::optional<std::string> tool_choice;
};

// One item of a remote stream: an event, or the failure that ended it.
using StreamItem = std::expected<StreamEvent, InferenceError>;

// The receiving end of a remote stream. The stream ends with nullopt after a
// complete answer; an interrupted or failed stream ends with an error item
// first. Dropping it stops the reading task and closes the connection.
class RemoteStream {
 public:
  using Channel = rt::Channel<StreamItem>;
  static constexpr std::size_t kCapacity = 64;
  explicit RemoteStream(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  RemoteStream(RemoteStream&&) noexcept = default;
  RemoteStream& operator=(RemoteStream&& o) noexcept;
  RemoteStream(const RemoteStream&) = delete;
  RemoteStream& operator=(const RemoteStream&) = delete;
  ~RemoteStream();

  rt::awaitable<std::optional<StreamItem>> next() { return ch_->receive(); }

 private:
  std::shared_ptr<Channel> ch_;
};

class RemoteBackend {
 public:
  explicit RemoteBackend(http::Client& client = http::Client::shared(), RemoteLimits limits = {},
                         std::shared_ptr<KeyPool> pool = std::make_shared<KeyPool>());

  KeyPool& key_pool() noexcept { return *pool_; }
  const RemoteLimits& limits() const noexcept { return limits_; }

  // Content checks, prompt truncation, message and tool conversion, then send_request.
  // `sent`, when given, is set once the request goes out: a failure before
  // that (no key, not a remote model, a prompt its window cannot hold) says
  // nothing of the model.
  rt::awaitable<std::expected<ProtocolResponse, InferenceError>> execute_request(const ModelSchema& model,
                                                                                RemoteRequest request,
                                                                                bool* sent = nullptr);
  // Key, URL, headers, body, the exchange under both limits, key statistics, parsing.
  rt::awaitable<std::expected<ProtocolResponse, InferenceError>> send_request(const ModelSchema& model,
                                                                             ChatRequestParts parts,
                                                                             bool* sent = nullptr);
  // Sends a streamed request; on a 2xx head, starts the reading task and
  // returns its receiving end.
  rt::awaitable<std::expected<RemoteStream, InferenceError>> stream_request(const ModelSchema& model,
                                                                           StreamRequest request);

 private:
  http::Client& client_;
  RemoteLimits limits_;
  std::shared_ptr<KeyPool> pool_;
};

// The input-token estimate credited to a key: content texts / 4 per message.
uint64_t estimate_content_tokens(const json::Array& messages);
// The answer's token limit sent for a model: a limit nobody chose reserves at
// most half of a known context window (a model of 4096 tokens would otherwise
// have no room left for the prompt); a chosen one is sent as it is.
uint64_t answer_token_limit(const MaxTokens& max_tokens, uint64_t context_length);
// "429 Too Many Requests", or "599 <unknown status code>".
std::string status_text(long status);
// The text of a failed body read: the client's, and for a reply past its size
// limit the variable that sets it, "(QEL_HTTP_MAX_BODY_BYTES)".
std::string body_read_error_text(const http::Error& e);
// The refusal of a video or audio block the protocol cannot carry, if any.
std::optional<InferenceError> media_refusal(const ProtocolHandler& handler,
                                            const std::optional<std::vector<ContentBlock>>& images,
                                            const std::vector<Message>* messages);

}  // namespace qel::inference
