#pragma once
// ProtocolHandler: one hosted provider's wire protocol. Each implementation
// (one file per provider) is stateless, immutable and shared by the whole
// process; protocol_handler_for picks one by ApiProtocol with a table lookup.
//
// Every JSON body and message array built here is a json::Value, whose objects
// write their keys in ascending byte order: that order is what goes on the wire.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qel/base/http.hpp"
#include "qel/base/json.hpp"
#include "qel/inference/models/model_schema.hpp"
#include "qel/inference/request/content.hpp"
#include "qel/inference/request/error.hpp"
#include "qel/inference/request/message.hpp"
#include "qel/inference/request/tool_call.hpp"

namespace qel::inference {

// Token counts of one generation. The parsers fill the first three; the remote
// request layer sets context_window to the model's window.
struct TokenUsage {
  uint64_t prompt_tokens = 0;
  uint64_t completion_tokens = 0;
  uint64_t total_tokens = 0;
  uint64_t context_window = 0;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// One piece of a streamed answer.
struct StreamEvent {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct ToolStart {
    std::string name;
    std::optional<std::string> id;
    uint64_t index = 0;
    friend bool operator==(const ToolStart&, const ToolStart&) = default;
  };
  struct ToolDelta {
    std::string partial_json;
    uint64_t index = 0;
    friend bool operator==(const ToolDelta&, const ToolDelta&) = default;
  };
  struct Done {
    std::string text;
    std::vector<ToolCall> tool_calls;
    friend bool operator==(const Done&, const Done&) = default;
  };
  std::variant<Text, ToolStart, ToolDelta, Done> value;
  friend bool operator==(const StreamEvent&, const StreamEvent&) = default;
};

// The event's JSON form: {"data":..,"type":"text"}, {"index":..,"name":..,"type":"tool_start"},
// {"data":..,"index":..,"type":"tool_delta"}, {"text":..,"tool_calls":[..],"type":"done"}.
json::Value stream_event_value(const StreamEvent& event);

struct ChatRequestParts {
  std::string model;                       // the model name sent to the provider
  json::Array messages;                    // from build_messages
  std::optional<std::string> system;       // kept apart from the messages (Anthropic, Gemini)
  std::optional<json::Array> tools;        // from build_tools; absent without a tool list
  double temperature = -1.0;               // negative: no temperature sent
  uint64_t max_tokens = 0;
  uint64_t budget_tokens = 0;              // 0: no thinking budget (Anthropic only)
  bool stream = false;
  bool cache_control = false;              // Anthropic only
};

struct ProtocolResponse {
  std::optional<TokenUsage> usage;
  std::string text;
  std::vector<ToolCall> tool_calls;
  friend bool operator==(const ProtocolResponse&, const ProtocolResponse&) = default;
};

struct BuiltMessages {
  json::Array messages;
  std::optional<std::string> system;
};

// The fixed facts of a protocol, which each handler gives its base at
// construction.
struct ProtocolTraits {
  std::string_view name;                 // "openai", "azure-openai", "anthropic", "google-gemini"
  std::string_view chat_path;            // appended to the endpoint (empty for Gemini)
  bool streaming = false;                // answers streamed requests
  bool anthropic_only_flag = false;      // takes Anthropic's own request members
  bool video = false;                    // carries video blocks
  bool audio = false;                    // carries audio blocks
};

class ProtocolHandler {
 public:
  explicit ProtocolHandler(ProtocolTraits traits) : traits_(traits) {}
  virtual ~ProtocolHandler() = default;
  // The path appended to the endpoint (empty for Gemini).
  std::string_view chat_path() const { return traits_.chat_path; }
  // The request headers for a key, in sending order.
  virtual http::Headers headers(std::string_view api_key) const = 0;
  virtual json::Value build_request(const ChatRequestParts& parts) const = 0;
  // Fails with InferenceFailed ("parse response: ...", "empty response", ...).
  virtual std::expected<ProtocolResponse, InferenceError> parse_response(std::string_view body) const = 0;
  virtual std::vector<StreamEvent> parse_stream_event(std::string_view event, std::string_view data) const = 0;
  // Fails only when a video or audio block reaches a protocol that cannot
  // carry it (the request layers refuse those first).
  virtual std::expected<BuiltMessages, InferenceError> build_messages(
      const std::vector<Message>& messages, std::string_view prompt, const std::optional<std::string>& context,
      const std::optional<std::vector<ContentBlock>>& images) const = 0;
  virtual json::Array build_tools(const json::Array& tools) const = 0;
  bool supports_streaming() const { return traits_.streaming; }
  bool anthropic_only_flag() const { return traits_.anthropic_only_flag; }
  bool supports_video() const { return traits_.video; }
  bool supports_audio() const { return traits_.audio; }
  std::string_view name() const { return traits_.name; }

 private:
  ProtocolTraits traits_;
};

// The shared handler of a protocol; never allocates.
const ProtocolHandler& protocol_handler_for(ApiProtocol protocol) noexcept;

// One OpenAI server-sent event line ("data: {...}"); never fails.
std::vector<StreamEvent> parse_openai_stream_chunk(std::string_view line);
// One Anthropic event (name and data); never fails.
std::vector<StreamEvent> parse_anthropic_stream_event(std::string_view event, std::string_view data);

// The OpenAI token-limit member for a model: "max_completion_tokens" for the
// o1/o3/o4/gpt-5/gpt-4.1 families (case-insensitive prefix), else "max_tokens".
std::string_view openai_token_limit_key(std::string_view model);

// The OpenAI chat body; Azure leaves "model" out of its streamed body.
json::Value openai_chat_body(const ChatRequestParts& parts, std::string_view tool_choice, bool with_model);

}  // namespace qel::inference
