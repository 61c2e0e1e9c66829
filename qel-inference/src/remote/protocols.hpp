#pragma once
// The four protocol handlers and the pieces they share (internal).
#include <optional>
#include <string>
#include <vector>

#include "qel/inference/remote/protocol.hpp"

namespace qel::inference::protocols {

const ProtocolHandler& openai() noexcept;
const ProtocolHandler& azure_openai() noexcept;
const ProtocolHandler& anthropic() noexcept;
const ProtocolHandler& gemini() noexcept;

// The context, then every system message folded in: a blank start is
// replaced, anything else gets two line feeds and the content.
std::optional<std::string> fold_system_text(const std::vector<Message>& messages,
                                            const std::optional<std::string>& context);

// The declarations of tool definitions, each (its "function" member, or
// itself) as {description, <schema_key>, name}; a definition without "name"
// is left out.
json::Array tool_declarations(const json::Array& tools, std::string_view schema_key);

// A non-negative integer member, else 0.
uint64_t u64_or_zero(const json::Value& v);

// The error for a video or audio block that reached a builder of a protocol
// without such input.
InferenceError media_block_reached(std::string_view provider);

}  // namespace qel::inference::protocols
