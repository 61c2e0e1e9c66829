// OpenAI chat completions, and Azure OpenAI deployments (same body and reply,
// other headers, name and URL).
#include <cmath>

#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/text.hpp"
#include "remote/protocols.hpp"

namespace qel::inference {

namespace {

// Builds and reads OpenAI chat completions, with Azure reusing everything except its traits and
// headers. Content blocks become typed parts, build_messages assembles the message list with
// system messages left in place, and openai_chat_body adds limits, tools and stream settings.
// Replies come back either whole through parse_response or chunk by chunk through
// parse_openai_stream_chunk, which needs the "data: " prefix on its input. Tool arguments are JSON
// text in this format, so they are encoded when sent and decoded when a whole reply is read.
std::optional<json::Value> openai_content_part(const ContentBlock& block) {
  if (const auto* t = std::get_if<ContentBlock::Text>(&block.value)) {
    return json::Value(json::Object{{"text", t->text}, {"type", "text"}});
  }
  if (const auto* b = std::get_if<ContentBlock::ImageBase64>(&block.value)) {
    // Inline images travel as a data URL: type image/png with data QUJD gives
    // "data:image/png;base64,QUJD".
    json::Object url{{"url", "data:" + b->media_type + ";base64," + b->data}};
    return json::Value(json::Object{{"image_url", json::Value(std::move(url))}, {"type", "image_url"}});
  }
  if (const auto* u = std::get_if<ContentBlock::ImageUrl>(&block.value)) {
    json::Object url{{"detail", u->detail}, {"url", u->url}};
    return json::Value(json::Object{{"image_url", json::Value(std::move(url))}, {"type", "image_url"}});
  }
  return std::nullopt;  // video or audio
}

std::expected<json::Value, InferenceError> content_list(const std::vector<ContentBlock>& blocks) {
  json::Array parts;
  for (const auto& b : blocks) {
    auto p = openai_content_part(b);
    // Stops at the first video or audio block and drops the parts made so far, so a message is
    // converted in full or refused.
    if (!p) return std::unexpected(protocols::media_block_reached("OpenAI"));
    parts.push_back(std::move(*p));
  }
  return json::Value(std::move(parts));
}

json::Value assistant_message(const Message::Assistant& a) {
  json::Object m{{"role", "assistant"}};
  // Without tool calls content is always written, even when empty, because the message would
  // otherwise carry nothing. With calls, empty content is left out, which the API allows.
  if (a.tool_calls.empty()) {
    m["content"] = a.content;
    return json::Value(std::move(m));
  }
  if (!a.content.empty()) m["content"] = a.content;
  json::Array calls;
  for (size_t i = 0; i < a.tool_calls.size(); ++i) {
    const auto& c = a.tool_calls[i];
    // The API expects arguments as a string holding JSON, not as a nested object, hence the extra
    // encoding. parse_response undoes it with a second parse.
    json::Object fn{{"arguments", json::to_string(json::Value(c.arguments))}, {"name", c.name}};
    calls.push_back(json::Value(json::Object{{"function", json::Value(std::move(fn))},
                                             {"id", c.id ? *c.id : "call_" + std::to_string(i)},
                                             {"type", "function"}}));
  }
  m["tool_calls"] = json::Value(std::move(calls));
  return json::Value(std::move(m));
}

class OpenAiProtocol : public ProtocolHandler {
 public:
  // Delegates to the protected constructor, which lets a derived handler supply its own traits.
  OpenAiProtocol() : OpenAiProtocol({.name = "openai", .chat_path = "/v1/chat/completions", .streaming = true}) {}
  http::Headers headers(std::string_view key) const override {
    return {{"Authorization", "Bearer " + std::string(key)}, {"Content-Type", "application/json"}};
  }
  json::Value build_request(const ChatRequestParts& parts) const override {
    return openai_chat_body(parts, "auto", true);
  }
  std::expected<ProtocolResponse, InferenceError> parse_response(std::string_view body) const override;
  std::vector<StreamEvent> parse_stream_event(std::string_view, std::string_view data) const override {
    // The data arrives with its SSE prefix already removed, while the chunk parser insists on a
    // full line, so the prefix is put back. The event name is not needed, as the chunks are told
    // apart by their content.
    return parse_openai_stream_chunk("data: " + std::string(data));
  }
  std::expected<BuiltMessages, InferenceError> build_messages(
      const std::vector<Message>& messages, std::string_view prompt, const std::optional<std::string>& context,
      const std::optional<std::vector<ContentBlock>>& images) const override;
  json::Array build_tools(const json::Array& tools) const override {
    json::Array out;
    for (const auto& t : tools) {
      // A declaration with a "type" key counts as already wrapped and is copied unchanged.
      // Anything else is wrapped, so {"name":"f"} ends up under "function" beside the type.
      if (t.is_object() && t.find("type")) {
        out.push_back(t);
      } else {
        out.push_back(json::Value(json::Object{{"function", t}, {"type", "function"}}));
      }
    }
    return out;
  }

 protected:
  explicit OpenAiProtocol(ProtocolTraits traits) : ProtocolHandler(traits) {}
};

// Unlike the Anthropic and Gemini versions, this leaves out.system alone, since chat completions
// accept system messages inside the list. Prompt and images are used only when messages is empty.
std::expected<BuiltMessages, InferenceError> OpenAiProtocol::build_messages(
    const std::vector<Message>& messages, std::string_view prompt, const std::optional<std::string>& context,
    const std::optional<std::vector<ContentBlock>>& images) const {
  BuiltMessages out;
  auto& list = out.messages;
  // Must be pushed first so that the context comes ahead of the history and any system messages in
  // it.
  if (context) list.push_back(json::Value(json::Object{{"content", *context}, {"role", "system"}}));
  if (!messages.empty()) {
    for (const auto& m : messages) {
      if (const auto* s = std::get_if<Message::System>(&m.value)) {
        list.push_back(json::Value(json::Object{{"content", s->content}, {"role", "system"}}));
      } else if (const auto* u = std::get_if<Message::User>(&m.value)) {
        list.push_back(json::Value(json::Object{{"content", u->content}, {"role", "user"}}));
      } else if (const auto* mm = std::get_if<Message::UserMultimodal>(&m.value)) {
        auto content = content_list(mm->content);
        if (!content) return std::unexpected(content.error());
        list.push_back(json::Value(json::Object{{"content", std::move(*content)}, {"role", "user"}}));
      } else if (const auto* tr = std::get_if<Message::ToolResult>(&m.value)) {
        list.push_back(json::Value(
            json::Object{{"content", tr->content}, {"role", "tool"}, {"tool_call_id", tr->tool_use_id}}));
      } else {
        list.push_back(assistant_message(std::get<Message::Assistant>(m.value)));
      }
    }
    return out;
  }
  // The prompt is sent as a plain string when there are no images; with images it becomes the
  // first part of a list.
  if (images && !images->empty()) {
    std::vector<ContentBlock> blocks;
    blocks.push_back(ContentBlock{ContentBlock::Text{std::string(prompt)}});
    blocks.insert(blocks.end(), images->begin(), images->end());
    auto content = content_list(blocks);
    if (!content) return std::unexpected(content.error());
    list.push_back(json::Value(json::Object{{"content", std::move(*content)}, {"role", "user"}}));
  } else {
    list.push_back(json::Value(json::Object{{"content", std::string(prompt)}, {"role", "user"}}));
  }
  return out;
}

std::expected<ProtocolResponse, InferenceError> OpenAiProtocol::parse_response(std::string_view body) const {
  auto root = json::parse(body);
  if (!root) return std::unexpected(InferenceError::inference_failed("parse response: " + root.error().to_string()));
  const json::Value* choices = root->find("choices");
  // A reply without choices is an error here, which also covers a JSON error body returned by the
  // service. The array check has to precede the get_array dereference.
  if (!choices || !choices->is_array() || choices->get_array()->empty()) {
    return std::unexpected(InferenceError::inference_failed("empty response"));
  }
  const json::Value* message = (*choices)[0].find("message");
  if (!message) return std::unexpected(InferenceError::inference_failed("no message in choice"));
  ProtocolResponse out;
  // Content is null when the model answers with tool calls alone; the text then keeps its empty
  // default.
  if (const auto* s = (*message)["content"].get_string()) out.text = *s;
  if (const auto* calls = (*message)["tool_calls"].get_array()) {
    for (const auto& el : *calls) {
      const json::Value* fn = el.find("function");
      if (!fn) continue;
      ToolCall call;
      if (const auto* id = el["id"].get_string()) call.id = *id;
      if (const auto* n = (*fn)["name"].get_string()) call.name = *n;
      const auto* args_text = (*fn)["arguments"].get_string();
      // Missing arguments are read as an empty object. Text that does not parse, or parses to
      // something other than an object, leaves the arguments at their default and still keeps the
      // call.
      auto args = json::parse(args_text ? *args_text : std::string("{}"));
      if (args && args->is_object()) call.arguments = std::move(*args->get_object());
      out.tool_calls.push_back(std::move(call));
    }
  }
  if (const json::Value* usage = root->find("usage")) {
    out.usage = TokenUsage{protocols::u64_or_zero((*usage)["prompt_tokens"]),
                           protocols::u64_or_zero((*usage)["completion_tokens"]),
                           protocols::u64_or_zero((*usage)["total_tokens"]), 0};
  }
  return out;
}

// Inherits message building, request body and both parsers, so a change to those in the base class
// also changes Azure requests. Only the traits and the key header differ.
class AzureOpenAiProtocol final : public OpenAiProtocol {
 public:
  AzureOpenAiProtocol()
      : OpenAiProtocol({.name = "azure-openai", .chat_path = "/openai/deployments", .streaming = true}) {}
  http::Headers headers(std::string_view key) const override {
    return {{"api-key", std::string(key)}, {"Content-Type", "application/json"}};
  }
};

}  // namespace

// OpenAI's o-series and gpt-5 models refuse max_tokens on chat completions, so the key depends on
// the model name. The match is on the start of the lower-cased name: "GPT-5-mini" gives
// max_completion_tokens, "gpt-4o" gives max_tokens. The result points to a string literal and so
// outlives the local copy.
std::string_view openai_token_limit_key(std::string_view model) {
  std::string lower = text::to_lower(model);
  for (std::string_view p : {"o1", "o3", "o4", "gpt-5", "gpt-4.1"}) {
    if (lower.starts_with(p)) return "max_completion_tokens";
  }
  return "max_tokens";
}

json::Value openai_chat_body(const ChatRequestParts& parts, std::string_view tool_choice, bool with_model) {
  json::Object body;
  if (with_model) body["model"] = parts.model;
  body["messages"] = json::Value(parts.messages);
  // The key is chosen from parts.model even when with_model is false, so callers must fill in the
  // model although it is not sent.
  body[std::string(openai_token_limit_key(parts.model))] = parts.max_tokens;
  if (parts.temperature >= 0.0) body["temperature"] = parts.temperature;  // NaN compares false
  if (parts.tools) {
    body["tools"] = json::Value(*parts.tools);
    // Sent only together with tools, as the API rejects a tool_choice without them.
    body["tool_choice"] = std::string(tool_choice);
  }
  if (parts.stream) body["stream"] = true;
  return json::Value(std::move(body));
}

// Handles one complete SSE line and remembers nothing between calls. Blank lines, comments, broken
// JSON and chunks without choices, such as a final usage chunk, all give an empty list and no
// error.
std::vector<StreamEvent> parse_openai_stream_chunk(std::string_view line) {
  std::vector<StreamEvent> events;
  if (!line.starts_with("data: ")) return events;
  // Six is the length of "data: ", which the check above has confirmed.
  std::string_view payload = line.substr(6);
  // The end marker is not JSON, so it is caught before parsing. It yields no event; the Done event
  // is not produced here.
  if (payload == "[DONE]") return events;
  auto root = json::parse(payload);
  if (!root) return events;
  const auto* choices = (*root)["choices"].get_array();
  if (!choices || choices->empty()) return events;
  const json::Value* delta = (*choices)[0].find("delta");
  if (!delta) return events;
  // The opening chunk often carries just a role and empty content, which would otherwise become an
  // empty text event.
  if (const auto* c = (*delta)["content"].get_string(); c && !c->empty()) {
    events.push_back(StreamEvent{StreamEvent::Text{*c}});
  }
  if (const auto* calls = (*delta)["tool_calls"].get_array()) {
    for (const auto& el : *calls) {
      // Parallel calls are interleaved in the stream, and the index tells which call a fragment
      // belongs to. Later fragments usually have no id or name, so the index is the only link.
      uint64_t index = protocols::u64_or_zero(el["index"]);
      const json::Value* fn = el.find("function");
      if (!fn) continue;
      // A name marks the start of a call. One chunk can hold both a name and arguments, so the
      // start is pushed before the delta and consumers see the call opened first.
      if (const auto* n = (*fn)["name"].get_string()) {
        std::optional<std::string> id;
        if (const auto* i = el["id"].get_string()) id = *i;
        events.push_back(StreamEvent{StreamEvent::ToolStart{*n, std::move(id), index}});
      }
      // The argument text is forwarded raw, since one fragment is seldom valid JSON alone. Empty
      // fragments are dropped.
      if (const auto* a = (*fn)["arguments"].get_string(); a && !a->empty()) {
        events.push_back(StreamEvent{StreamEvent::ToolDelta{*a, index}});
      }
    }
  }
  return events;
}

namespace protocols {
const ProtocolHandler& openai() noexcept {
  static const OpenAiProtocol handler;
  return handler;
}
const ProtocolHandler& azure_openai() noexcept {
  // A separate static from openai(), so each handler keeps its own traits while sharing the
  // inherited code.
  static const AzureOpenAiProtocol handler;
  return handler;
}
}  // namespace protocols

}  // namespace qel::inference
