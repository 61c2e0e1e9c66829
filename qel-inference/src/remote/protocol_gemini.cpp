// Gemini generateContent. The API key travels in the URL (built by the
// remote layer), never in a header.
#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/text.hpp"
#include "remote/protocols.hpp"

namespace qel::inference {

namespace {

// Maps neutral messages and media to Gemini's contents and parts, and reads complete replies back.
// Each content block becomes one part through gemini_part, and content() wraps the parts of a turn
// with its role. build_messages keeps system text apart, and build_request later places it in
// systemInstruction beside the generation settings and tools. parse_response walks the first
// candidate and gathers text, function calls and token counts. The stream parser returns no
// events, so replies are handled whole. The handler holds no state of its own beyond its traits.
json::Value text_part(std::string text) { return json::Value(json::Object{{"text", std::move(text)}}); }
json::Value inline_part(const std::string& data, const std::string& mime) {
  return json::Value(json::Object{{"inlineData", json::Value(json::Object{{"data", data}, {"mimeType", mime}})}});
}
json::Value file_part(std::string uri, std::string mime) {
  return json::Value(
      json::Object{{"fileData", json::Value(json::Object{{"fileUri", std::move(uri)}, {"mimeType", std::move(mime)}})}});
}

// Gemini wants a MIME type beside the file URI, so it is derived from the URL's ending without any
// download. Lower-casing first makes "photo.WEBP" give image/webp; an ending that is not listed
// gives image/jpeg.
std::string image_mime_for_url(std::string_view url) {
  std::string lower = text::to_ascii_lower(url);
  if (lower.ends_with(".png")) return "image/png";
  if (lower.ends_with(".webp")) return "image/webp";
  if (lower.ends_with(".heic")) return "image/heic";
  if (lower.ends_with(".heif")) return "image/heif";
  return "image/jpeg";
}

// Every block kind has a part form here, so unlike the Anthropic and OpenAI converters this one
// has no refusal path.
json::Value gemini_part(const ContentBlock& block) {
  return std::visit(
      [](const auto& b) -> json::Value {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, ContentBlock::Text>) {
          return text_part(b.text);
        } else if constexpr (std::is_same_v<B, ContentBlock::ImageBase64> ||
                             std::is_same_v<B, ContentBlock::VideoBase64> ||
                             std::is_same_v<B, ContentBlock::AudioBase64>) {
          // The three base64 kinds can share a branch because each has data and media_type
          // members; the stored type is passed through as it is.
          return inline_part(b.data, b.media_type);
        } else if constexpr (std::is_same_v<B, ContentBlock::ImageUrl>) {
          return file_part(b.url, image_mime_for_url(b.url));
        } else if constexpr (std::is_same_v<B, ContentBlock::VideoPath>) {
          return file_part("file://" + b.path, "video/mp4");
        } else if constexpr (std::is_same_v<B, ContentBlock::VideoUrl>) {
          return file_part(b.url, "video/mp4");
        } else if constexpr (std::is_same_v<B, ContentBlock::AudioPath>) {
          return file_part("file://" + b.path, "audio/wav");
        } else {
          // Serves the one kind left over. A new block kind would land here too and compile
          // silently if it has a url member, so give it its own branch above.
          return file_part(b.url, "audio/wav");
        }
      },
      block.value);
}

json::Value content(json::Array parts, const char* role) {
  return json::Value(json::Object{{"parts", json::Value(std::move(parts))}, {"role", role}});
}

class GeminiProtocol final : public ProtocolHandler {
 public:
  // The path is empty because Gemini's URL is put together elsewhere. The video and audio traits
  // match gemini_part, which converts both.
  GeminiProtocol() : ProtocolHandler({.name = "google-gemini", .chat_path = "", .video = true, .audio = true}) {}
  http::Headers headers(std::string_view) const override { return {{"Content-Type", "application/json"}}; }
  json::Value build_request(const ChatRequestParts& parts) const override {
    json::Object body;
    // The body carries no model name, since Gemini takes the model from the URL. The stream,
    // cache_control and budget_tokens settings are not read here.
    body["contents"] = json::Value(parts.messages);
    json::Object config{{"maxOutputTokens", parts.max_tokens}};
    // A negative or NaN temperature fails this test, which leaves the field out.
    if (parts.temperature >= 0.0) config["temperature"] = parts.temperature;
    body["generationConfig"] = json::Value(std::move(config));
    if (parts.system) {
      body["systemInstruction"] = json::Value(json::Object{{"parts", json::Value(json::Array{text_part(*parts.system)})}});
    }
    if (parts.tools) {
      body["toolConfig"] =
          json::Value(json::Object{{"functionCallingConfig", json::Value(json::Object{{"mode", "AUTO"}})}});
      // All declarations share one tools entry; they are not spread over one entry per function.
      body["tools"] = json::Value(json::Array{json::Value(json::Object{{"functionDeclarations", json::Value(*parts.tools)}})});
    }
    return json::Value(std::move(body));
  }
  std::expected<ProtocolResponse, InferenceError> parse_response(std::string_view body) const override;
  std::vector<StreamEvent> parse_stream_event(std::string_view, std::string_view) const override { return {}; }
  std::expected<BuiltMessages, InferenceError> build_messages(
      const std::vector<Message>& messages, std::string_view prompt, const std::optional<std::string>& context,
      const std::optional<std::vector<ContentBlock>>& images) const override;
  json::Array build_tools(const json::Array& tools) const override {
    return protocols::tool_declarations(tools, "parameters");
  }
};

// Prompt and images matter only when messages is empty, as in the Anthropic handler. The error
// side of the return type comes from the shared interface; no path here produces it.
std::expected<BuiltMessages, InferenceError> GeminiProtocol::build_messages(
    const std::vector<Message>& messages, std::string_view prompt, const std::optional<std::string>& context,
    const std::optional<std::vector<ContentBlock>>& images) const {
  BuiltMessages out;
  // System messages have no place in contents, so they are folded here and skipped in the loop.
  out.system = protocols::fold_system_text(messages, context);
  if (messages.empty()) {
    json::Array parts{text_part(std::string(prompt))};
    if (images) {
      for (const auto& b : *images) parts.push_back(gemini_part(b));
    }
    out.messages.push_back(content(std::move(parts), "user"));
    return out;
  }
  for (const auto& m : messages) {
    if (std::holds_alternative<Message::System>(m.value)) continue;
    if (const auto* u = std::get_if<Message::User>(&m.value)) {
      out.messages.push_back(content({text_part(u->content)}, "user"));
    } else if (const auto* mm = std::get_if<Message::UserMultimodal>(&m.value)) {
      json::Array parts;
      for (const auto& b : mm->content) parts.push_back(gemini_part(b));
      out.messages.push_back(content(std::move(parts), "user"));
    } else if (const auto* tr = std::get_if<Message::ToolResult>(&m.value)) {
      // The name slot is filled from tool_use_id. Calls read by parse_response carry no id,
      // because only their name and arguments are copied.
      json::Object resp{{"name", tr->tool_use_id},
                        {"response", json::Value(json::Object{{"content", tr->content}})}};
      out.messages.push_back(
          content({json::Value(json::Object{{"functionResponse", json::Value(std::move(resp))}})}, "tool"));
    } else {
      const auto& a = std::get<Message::Assistant>(m.value);
      json::Array parts;
      if (!a.content.empty()) parts.push_back(text_part(a.content));
      for (const auto& c : a.tool_calls) {
        // Arguments go out as a JSON object, not as encoded text like in the OpenAI format.
        json::Object call{{"args", json::Value(c.arguments)}, {"name", c.name}};
        parts.push_back(json::Value(json::Object{{"functionCall", json::Value(std::move(call))}}));
      }
      // Gemini calls the assistant's role "model".
      out.messages.push_back(content(std::move(parts), "model"));
    }
  }
  return out;
}

std::expected<ProtocolResponse, InferenceError> GeminiProtocol::parse_response(std::string_view body) const {
  auto root = json::parse(body);
  if (!root) return std::unexpected(InferenceError::inference_failed("parse response: " + root.error().to_string()));
  ProtocolResponse out;
  std::vector<std::string> texts;
  const auto* candidates = (*root)["candidates"].get_array();
  const json::Array* parts = nullptr;
  // Only the first candidate is read. If it or its parts are missing, parts stays null and the
  // result is a success with empty text and no calls.
  if (candidates && !candidates->empty()) parts = (*candidates)[0]["content"]["parts"].get_array();
  if (parts) {
    for (const auto& part : *parts) {
      // No else follows, because a part is checked for a function call even after it gave text.
      if (const auto* t = part["text"].get_string()) texts.push_back(*t);
      const json::Value* call = part.find("functionCall");
      // Accepts the snake_case spelling as well, and "arguments" in place of "args" further down.
      if (!call) call = part.find("function_call");
      if (!call) continue;
      const auto* name = (*call)["name"].get_string();
      // A call without a usable name cannot be dispatched, so it is dropped. Missing or non-object
      // arguments do not drop it.
      if (!name || name->empty()) continue;
      ToolCall tc;
      tc.name = *name;
      const json::Value* args = call->find("args");
      if (!args) args = call->find("arguments");
      if (args && args->is_object()) tc.arguments = *args->get_object();
      out.tool_calls.push_back(std::move(tc));
    }
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    // Puts a newline between text parts but not before the first: "a" and "b" become two lines.
    // The Anthropic parser joins its text blocks with nothing between them.
    if (i) out.text += '\n';
    out.text += texts[i];
  }
  if (const json::Value* usage = root->find("usageMetadata")) {
    // The total is taken as reported, not summed, so it may differ from prompt plus candidates.
    out.usage = TokenUsage{protocols::u64_or_zero((*usage)["promptTokenCount"]),
                           protocols::u64_or_zero((*usage)["candidatesTokenCount"]),
                           protocols::u64_or_zero((*usage)["totalTokenCount"]), 0};
  }
  return out;
}

}  // namespace

namespace protocols {
const ProtocolHandler& gemini() noexcept {
  static const GeminiProtocol handler;
  return handler;
}
}  // namespace protocols

}  // namespace qel::inference
