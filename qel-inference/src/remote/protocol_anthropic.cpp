// Anthropic Messages.
#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/log.hpp"
#include "remote/protocols.hpp"

namespace qel::inference {

namespace {

// Translates between the neutral message types and the Anthropic Messages format in both
// directions. On the way out, build_messages turns the history into a list plus a separate system
// string, build_tools reshapes the tools, and build_request joins these, passed in as
// ChatRequestParts, into the body. On the way back, parse_response reads a complete reply, while
// parse_anthropic_stream_event handles one server-sent event at a time. The handler is a single
// stateless object, so whoever consumes a stream has to collect the tool argument fragments.
constexpr const char* kTarget = "qel_inference::protocol";

json::Value text_block(std::string text) {
  return json::Value(json::Object{{"text", std::move(text)}, {"type", "text"}});
}

// Goes on the system block and on the last tool. Anthropic caches the prompt prefix up to and
// including a marked block.
json::Value cache_mark() { return json::Value(json::Object{{"type", "ephemeral"}}); }

// Handles text and the two image forms; nullopt means the block has no Anthropic form here, and
// block_list turns that into an error.
std::optional<json::Value> anthropic_block(const ContentBlock& block) {
  if (const auto* t = std::get_if<ContentBlock::Text>(&block.value)) return text_block(t->text);
  if (const auto* b = std::get_if<ContentBlock::ImageBase64>(&block.value)) {
    json::Object src{{"data", b->data}, {"media_type", b->media_type}, {"type", "base64"}};
    return json::Value(json::Object{{"source", json::Value(std::move(src))}, {"type", "image"}});
  }
  if (const auto* u = std::get_if<ContentBlock::ImageUrl>(&block.value)) {
    json::Object src{{"type", "url"}, {"url", u->url}};
    return json::Value(json::Object{{"source", json::Value(std::move(src))}, {"type", "image"}});
  }
  return std::nullopt;
}

// A single unsupported block fails the whole list, so a message is never sent with part of its
// content silently missing.
std::expected<json::Value, InferenceError> block_list(const std::vector<ContentBlock>& blocks) {
  json::Array out;
  for (const auto& b : blocks) {
    auto v = anthropic_block(b);
    if (!v) return std::unexpected(protocols::media_block_reached("Anthropic"));
    out.push_back(std::move(*v));
  }
  return json::Value(std::move(out));
}

// Also wraps tool results, since the Messages API has only user and assistant turns in its list.
json::Value user(json::Value content) {
  return json::Value(json::Object{{"content", std::move(content)}, {"role", "user"}});
}

class AnthropicProtocol final : public ProtocolHandler {
 public:
  AnthropicProtocol()
      : ProtocolHandler({.name = "anthropic", .chat_path = "/v1/messages", .streaming = true,
                         .anthropic_only_flag = true}) {}
  http::Headers headers(std::string_view key) const override {
    // Anthropic reads the key from x-api-key, not from a bearer token, and requires a version
    // header. The beta header belongs to the cache_control marks that build_request can add.
    return {{"x-api-key", std::string(key)},
            {"anthropic-version", "2023-06-01"},
            {"anthropic-beta", "prompt-caching-2024-07-31"},
            {"Content-Type", "application/json"}};
  }
  json::Value build_request(const ChatRequestParts& parts) const override;
  std::expected<ProtocolResponse, InferenceError> parse_response(std::string_view body) const override;
  std::vector<StreamEvent> parse_stream_event(std::string_view event, std::string_view data) const override {
    return parse_anthropic_stream_event(event, data);
  }
  std::expected<BuiltMessages, InferenceError> build_messages(
      const std::vector<Message>& messages, std::string_view prompt, const std::optional<std::string>& context,
      const std::optional<std::vector<ContentBlock>>& images) const override;
  json::Array build_tools(const json::Array& tools) const override {
    return protocols::tool_declarations(tools, "input_schema");
  }
};

// Reads prompt and images only when messages is empty. With a history, the list is built from that
// history alone, so the current user turn has to be in it already.
std::expected<BuiltMessages, InferenceError> AnthropicProtocol::build_messages(
    const std::vector<Message>& messages, std::string_view prompt, const std::optional<std::string>& context,
    const std::optional<std::vector<ContentBlock>>& images) const {
  BuiltMessages out;
  // The API takes system text as a top-level field, not as a message. It is folded here, and the
  // loop below skips the system messages so that they are not sent twice.
  out.system = protocols::fold_system_text(messages, context);
  auto& list = out.messages;
  if (messages.empty()) {
    if (!images || images->empty()) {
      list.push_back(user(std::string(prompt)));
      return out;
    }
    // The prompt goes in as the first block, ahead of the images. It is added even when it is an
    // empty string.
    std::vector<ContentBlock> blocks{ContentBlock{ContentBlock::Text{std::string(prompt)}}};
    blocks.insert(blocks.end(), images->begin(), images->end());
    auto content = block_list(blocks);
    if (!content) return std::unexpected(content.error());
    list.push_back(user(std::move(*content)));
    return out;
  }
  for (const auto& m : messages) {
    if (std::holds_alternative<Message::System>(m.value)) continue;
    if (const auto* u = std::get_if<Message::User>(&m.value)) {
      list.push_back(user(u->content));
    } else if (const auto* mm = std::get_if<Message::UserMultimodal>(&m.value)) {
      auto content = block_list(mm->content);
      if (!content) return std::unexpected(content.error());
      list.push_back(user(std::move(*content)));
    } else if (const auto* tr = std::get_if<Message::ToolResult>(&m.value)) {
      // A tool result travels as a user turn holding one tool_result block; tool_use_id must match
      // the id of the tool_use block it answers.
      json::Object block{{"content", tr->content}, {"tool_use_id", tr->tool_use_id}, {"type", "tool_result"}};
      list.push_back(user(json::Value(json::Array{json::Value(std::move(block))})));
    } else {
      const auto& a = std::get<Message::Assistant>(m.value);
      json::Array blocks;
      if (!a.content.empty()) blocks.push_back(text_block(a.content));
      for (size_t i = 0; i < a.tool_calls.size(); ++i) {
        const auto& c = a.tool_calls[i];
        // The API needs an id on each tool_use block, so a call without one gets its position in
        // the message: the third call becomes "toolu_2".
        blocks.push_back(json::Value(json::Object{{"id", c.id ? *c.id : "toolu_" + std::to_string(i)},
                                                  {"input", json::Value(c.arguments)},
                                                  {"name", c.name},
                                                  {"type", "tool_use"}}));
      }
      // Keeps the content array from being empty when the assistant turn had neither text nor tool
      // calls.
      if (blocks.empty()) blocks.push_back(text_block(""));
      list.push_back(json::Value(json::Object{{"content", json::Value(std::move(blocks))}, {"role", "assistant"}}));
    }
  }
  return out;
}

json::Value AnthropicProtocol::build_request(const ChatRequestParts& parts) const {
  json::Object body;
  body["max_tokens"] = parts.max_tokens;
  body["messages"] = json::Value(parts.messages);
  body["model"] = parts.model;
  if (parts.stream) body["stream"] = true;
  if (parts.system) {
    // A cache mark can only sit on a block, so with caching on the system text becomes a
    // one-element array; otherwise the plain string form is enough.
    if (parts.cache_control) {
      json::Object block{{"cache_control", cache_mark()}, {"text", *parts.system}, {"type", "text"}};
      body["system"] = json::Value(json::Array{json::Value(std::move(block))});
    } else {
      body["system"] = *parts.system;
    }
  }
  // Extended thinking does not go together with a custom temperature, so a non-zero budget wins
  // and the temperature is left out. Without a budget, a negative or NaN temperature also leaves
  // the field out and the provider's default applies.
  if (parts.budget_tokens != 0) {
    body["thinking"] = json::Value(json::Object{{"budget_tokens", parts.budget_tokens}, {"type", "enabled"}});
  } else if (parts.temperature >= 0.0) {
    body["temperature"] = parts.temperature;
  }
  if (parts.tools) {
    // Works on a copy because parts is const and the mark must not leak into the caller's tool
    // list.
    json::Array tools = *parts.tools;
    // Marking just the last tool is enough, as the cached prefix covers the tools before it. The
    // empty check must come first, since back() on an empty array is undefined.
    if (parts.cache_control && !tools.empty() && tools.back().is_object()) {
      tools.back().set("cache_control", cache_mark());
    }
    body["tools"] = json::Value(std::move(tools));
    body["tool_choice"] = json::Value(json::Object{{"type", "auto"}});
  }
  return json::Value(std::move(body));
}

std::expected<ProtocolResponse, InferenceError> AnthropicProtocol::parse_response(std::string_view body) const {
  auto root = json::parse(body);
  if (!root) return std::unexpected(InferenceError::inference_failed("parse response: " + root.error().to_string()));
  ProtocolResponse out;
  // Thinking is collected apart from the answer text, so it reaches the caller only through the
  // fallback after the loop.
  std::string thinking;
  if (const auto* content = (*root)["content"].get_array()) {
    for (const auto& el : *content) {
      const auto* type = el["type"].get_string();
      if (!type) continue;
      if (*type == "text") {
        if (const auto* t = el["text"].get_string()) out.text += *t;
      } else if (*type == "thinking") {
        if (const auto* t = el["thinking"].get_string()) {
          QEL_DEBUG(kTarget, "extended thinking block", {"thinking_len", t->size()});
          thinking += *t;
        }
      } else if (*type == "tool_use") {
        const auto* name = el["name"].get_string();
        const json::Value* input = el.find("input");
        // A call lacking a name or input is skipped. An input that is present but not an object
        // keeps the call and leaves its arguments at their default.
        if (!name || !input) continue;
        ToolCall call;
        if (const auto* id = el["id"].get_string()) call.id = *id;
        call.name = *name;
        if (const auto* o = input->get_object()) call.arguments = *o;
        out.tool_calls.push_back(std::move(call));
      }
    }
  }
  // Applies only when there is no text and no tool call; a reply with thinking plus a tool call
  // keeps its empty text.
  if (out.text.empty() && !thinking.empty() && out.tool_calls.empty()) {
    QEL_WARN(kTarget, "response had only thinking blocks, using thinking content as text fallback",
             {"thinking_len", thinking.size()});
    out.text = std::move(thinking);
  }
  if (const json::Value* usage = root->find("usage")) {
    uint64_t in = protocols::u64_or_zero((*usage)["input_tokens"]);
    uint64_t outp = protocols::u64_or_zero((*usage)["output_tokens"]);
    // Anthropic reports no total, so it is summed here: 12 input and 30 output tokens give 42.
    out.usage = TokenUsage{in, outp, in + outp, 0};
  }
  return out;
}

}  // namespace

std::vector<StreamEvent> parse_anthropic_stream_event(std::string_view event, std::string_view data) {
  std::vector<StreamEvent> events;
  // Filters by event name before parsing, so pings, stops and other events cost no JSON work.
  // Malformed data likewise yields an empty list and no error.
  if (event != "content_block_delta" && event != "content_block_start") return events;
  auto root = json::parse(data);
  if (!root) return events;
  // The content block's position in the reply. It ties each ToolDelta to the ToolStart that opened
  // the same block; a missing index reads as 0.
  uint64_t index = protocols::u64_or_zero((*root)["index"]);
  if (event == "content_block_delta") {
    const json::Value& delta = (*root)["delta"];
    const auto* type = delta["type"].get_string();
    if (!type) return events;
    if (*type == "text_delta") {
      if (const auto* t = delta["text"].get_string()) events.push_back(StreamEvent{StreamEvent::Text{*t}});
    } else if (*type == "input_json_delta") {
      // This is a fragment of JSON text and may stop in the middle of a token, so it is passed on
      // unparsed. The fragments of one index have to be joined in order before parsing.
      if (const auto* p = delta["partial_json"].get_string()) {
        events.push_back(StreamEvent{StreamEvent::ToolDelta{*p, index}});
      }
    }
    return events;
  }
  const json::Value& block = (*root)["content_block"];
  const auto* type = block["type"].get_string();
  const auto* name = block["name"].get_string();
  // Only a tool_use block opens with an event; the start of a text or thinking block yields
  // nothing.
  if (type && *type == "tool_use" && name) {
    std::optional<std::string> id;
    if (const auto* i = block["id"].get_string()) id = *i;
    events.push_back(StreamEvent{StreamEvent::ToolStart{*name, std::move(id), index}});
  }
  return events;
}

namespace protocols {
const ProtocolHandler& anthropic() noexcept {
  // Built on the first call, with thread-safe initialisation guaranteed by C++, and then shared by
  // all callers.
  static const AnthropicProtocol handler;
  return handler;
}
}  // namespace protocols

}  // namespace qel::inference
