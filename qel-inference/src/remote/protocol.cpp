// What the four wire protocols share: the choice of handler, the JSON form of
// stream events, the system text, tool declarations and media refusals.
#include "qel/inference/remote/protocol.hpp"

#include "qel/base/gcc12_warnings.hpp"
#include "remote/protocols.hpp"

namespace qel::inference {

// Gathers what the protocol handlers have in common. Stream events become tagged JSON objects
// here, and an ApiProtocol value is mapped to one of the handler objects, which are function-local
// statics, so the returned reference stays valid for later use. The helpers in protocols are
// called while a handler builds or parses a request: they fold system messages into one string,
// reshape tool declarations, read token counters and word the error for media a provider cannot
// take. None of them keeps state between calls.
json::Value stream_event_value(const StreamEvent& event) {
  json::Object o;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, StreamEvent::Text>) {
          o["data"] = e.text;
          o["type"] = "text";
        } else if constexpr (std::is_same_v<E, StreamEvent::ToolStart>) {
          o["index"] = e.index;
          o["name"] = e.name;
          o["type"] = "tool_start";
        } else if constexpr (std::is_same_v<E, StreamEvent::ToolDelta>) {
          o["data"] = e.partial_json;
          o["index"] = e.index;
          o["type"] = "tool_delta";
        } else {
          // Takes whichever alternative is left, so a new event kind without text and tool_calls
          // members fails to compile here until it gets its own branch.
          o["text"] = e.text;
          o["tool_calls"] = tool_calls_value(e.tool_calls);
          o["type"] = "done";
        }
      },
      event.value);
  return json::Value(std::move(o));
}

const ProtocolHandler& protocol_handler_for(ApiProtocol protocol) noexcept {
  switch (protocol) {
    case ApiProtocol::OpenAiCompat:
    case ApiProtocol::OpenAiResponses: return protocols::openai();
    case ApiProtocol::Anthropic: return protocols::anthropic();
    case ApiProtocol::Google: return protocols::gemini();
    case ApiProtocol::AzureOpenAi: return protocols::azure_openai();
  }
  // Reached only when the enum holds a value outside the listed cases; it then gets the OpenAI
  // handler, so the function has a result for any input.
  return protocols::openai();
}

namespace protocols {

std::optional<std::string> fold_system_text(const std::vector<Message>& messages,
                                            const std::optional<std::string>& context) {
  std::optional<std::string> system = context;
  for (const auto& m : messages) {
    const auto* s = std::get_if<Message::System>(&m.value);
    if (!s) continue;
    // An empty start is replaced, not appended to, which avoids a leading blank line. Context "A"
    // with system messages "B" and "C" gives "A", "B" and "C" parted by blank lines. With neither
    // context nor system messages the result stays nullopt.
    if (!system || system->empty()) {
      system = s->content;
    } else {
      *system += "\n\n";
      *system += s->content;
    }
  }
  return system;
}

json::Array tool_declarations(const json::Array& tools, std::string_view schema_key) {
  json::Array out;
  for (const auto& tool : tools) {
    const json::Value* source = tool.find("function");
    // Accepts both the wrapped form, with the details under "function", and a bare declaration
    // that has them at the top level.
    if (!source) source = &tool;
    const json::Value* name = source->find("name");
    // A tool without a name is dropped silently, so the output can be shorter than the input.
    if (!name) continue;
    json::Object decl;
    const json::Value* desc = source->find("description");
    decl["description"] = desc && desc->is_string() ? *desc : json::Value("");
    decl["name"] = *name;
    const json::Value* params = source->find("parameters");
    // The schema key differs by provider, "input_schema" or "parameters". A tool without
    // parameters still gets an object schema.
    decl[std::string(schema_key)] = params ? *params : json::Value(json::Object{{"type", "object"}});
    out.push_back(json::Value(std::move(decl)));
  }
  return out;
}

uint64_t u64_or_zero(const json::Value& v) { return v.get_u64().value_or(0); }

InferenceError media_block_reached(std::string_view provider) {
  return InferenceError::inference_failed("video/audio ContentBlock reached " + std::string(provider) +
                                          " build_messages — should have been rejected by "
                                          "RemoteBackend::execute_request");
}

}  // namespace protocols
}  // namespace qel::inference
