#pragma once
// The HTTP pieces of the ElevenLabs backends.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/http.hpp"
#include "qel/inference/models/model_schema.hpp"
#include "qel/inference/remote/remote.hpp"

namespace qel::inference::speech_detail {

// One part of a multipart/form-data body: a text part, or a file part when
// `filename` is set. No part carries a Content-Type of its own.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
};

// Writes the parts, in order, as the request's body with its
// "Content-Type: multipart/form-data; boundary=..." header. The body is built
// here rather than by the HTTP library, which would add a Content-Type to a
// file part whose name ends in a known extension (.txt, .html, ...).
void set_multipart_body(http::Request& req, const std::vector<FormPart>& parts);

// The endpoint without its trailing slashes.
std::string trim_trailing_slashes(std::string_view endpoint);

// The body as text in the charset of the response's Content-Type (UTF-8 when
// none is named; ISO-8859-1 is converted), invalid bytes replaced by U+FFFD.
std::string decode_body(const http::Head& head, const std::string& body);

// The provider client's limits on a speech request: connect time, a body
// cap, and no redirect to another origin (the key header stays with the
// endpoint). The head and body time limits are the caller's waits.
void apply_limits(http::Request& req, const RemoteLimits& limits, std::uint64_t max_body_bytes);
// "150s", or "250ms" for a limit that is not whole seconds.
std::string seconds_text(std::chrono::milliseconds limit);

// The refusal of a key that would break the request's head.
std::string unsafe_key_text(const ModelSchema& m);

}  // namespace qel::inference::speech_detail
