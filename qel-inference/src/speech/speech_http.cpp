/*
 * Prepares speech requests and reads their answers as text. It writes the multipart body together
 * with the header that names its boundary, copies the configured limits onto the request, and
 * words the refusal of a key that header_value_safe would reject.
 */
#include "speech/speech_http.hpp"

#include <variant>

#include "qel/base/id.hpp"
#include "qel/base/text.hpp"
#include "qel/inference/speech/speech.hpp"

namespace qel::inference {

namespace speech_detail {

namespace {

// A quoted-string parameter value of Content-Disposition: quotes and line
// breaks are percent-encoded, as browsers do, so the name cannot end the header.
std::string disposition_value(std::string_view v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '"': out += "%22"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

void set_multipart_body(http::Request& req, const std::vector<FormPart>& parts) {
  // The random part keeps the boundary from turning up inside the data, which is neither searched
  // nor escaped.
  const std::string boundary = "------------------------qel" + uuid_v4();
  std::string body;
  for (const FormPart& p : parts) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + disposition_value(p.name) + "\"";
    if (p.filename) body += "; filename=\"" + disposition_value(*p.filename) + "\"";
    // The first line break ends the Content-Disposition line, the second is the empty line that
    // ends the part's head.
    body += "\r\n\r\n";
    body += p.data;
    body += "\r\n";
  }
  // The two closing hyphens mark the end of the body; without parts this line is the whole body.
  body += "--" + boundary + "--\r\n";
  req.headers.push_back({"Content-Type", "multipart/form-data; boundary=" + boundary});
  req.body = std::move(body);
}

std::string trim_trailing_slashes(std::string_view endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  return std::string(endpoint);
}

std::string decode_body(const http::Head& head, const std::string& body) {
  return http::decode_text(head.headers, body);
}

void apply_limits(http::Request& req, const RemoteLimits& limits, std::uint64_t max_body_bytes) {
  req.connect_timeout = limits.connect;
  req.connect_timeout_setting = "QEL_HTTP_CONNECT_TIMEOUT_MS";
  req.max_body_bytes = max_body_bytes;
  req.cross_origin_redirects = false;
  // An empty ca_file leaves the request's own value as it was.
  if (!limits.ca_file.empty()) req.ca_file = limits.ca_file;
}

std::string seconds_text(std::chrono::milliseconds limit) {
  // 150000 ms gives "150s", while 1500 ms gives "1500ms", not a fraction of seconds.
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

std::string unsafe_key_text(const ModelSchema& m) {
  // The general wording stays for a model whose key does not come from an environment variable.
  // The key's value itself is kept out of the message.
  std::string var = "the key variable";
  if (const auto* p = std::get_if<ModelSource::Proprietary>(&m.source.value)) {
    if (const auto* k = std::get_if<ProprietaryAuth::ApiKeyEnv>(&p->auth.value)) var = k->env_var;
  }
  return "the value of " + var + " holds a carriage return, line feed or NUL and cannot be sent as a header";
}

}  // namespace speech_detail

bool header_value_safe(std::string_view value) {
  // The explicit length 3 keeps the NUL in the set; a view of the bare literal would end before
  // it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace qel::inference
