#pragma once
// The browser's binary message form on its debugging pipe: each message is a
// CBOR map wrapped in an envelope (tag 24 and a byte string with a 32-bit
// length). Sent this way, the browser hands the page's replies on as the page
// wrote them instead of rewriting each one as JSON text, which on large
// replies (an accessibility tree of megabytes) is a large share of the
// browser's work.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/json.hpp"

namespace qel::browser::cdp {

// Appends `message` as one enveloped CBOR message. Strings of 7-bit ASCII go
// as text strings, others as UTF-16 byte strings; integers outside the 32-bit
// range go as doubles (the forms the browser itself writes).
void append_cbor_message(std::string& out, const json::Value& message);

// The length of the message at the start of `data` when its envelope header
// is there (0 while fewer than 7 bytes are in), or nullopt when the bytes are
// no envelope.
std::optional<std::size_t> cbor_message_size(std::string_view data);

// One enveloped message read into the values its JSON text would have given:
// UTF-16 strings as UTF-8 (a lone surrogate as U+FFFD), binary data as
// base64 text, doubles with an integer value as integers, non-finite numbers
// as null. nullopt for anything malformed or nested too deep.
std::optional<json::Value> parse_cbor_message(std::string_view data);

}  // namespace qel::browser::cdp
