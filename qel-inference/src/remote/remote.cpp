// RemoteBackend: whole generation requests to hosted models, with their keys,
// limits, retries and error texts (remote.hpp).
#include "qel/inference/remote/remote.hpp"

#include <algorithm>
#include <limits>

#include "qel/base/env.hpp"
#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/http.hpp"
#include "qel/base/log.hpp"
#include "qel/base/text.hpp"
#include "qel/inference/remote/remote_endpoint.hpp"
#include "qel/inference/remote/truncate.hpp"
#include "remote/remote_support.hpp"

namespace qel::inference {

namespace remote_detail {

// A set pool_ marks an open lease. The key held so far is given back before the other one is taken
// over, and o is left without a pool so that the same key is not settled twice. Without the self
// check, assigning a lease to itself would end it.
KeyLease& KeyLease::operator=(KeyLease&& o) noexcept {
  if (this != &o) {
    release();
    pool_ = std::move(o.pool_);
    endpoint_ = std::move(o.endpoint_);
    key_ = std::move(o.key_);
    o.pool_.reset();
  }
  return *this;
}

// Reports a good call and closes the lease. Of success, failure and release only the first has an
// effect, since each clears pool_ and returns at once when it is already clear.
void KeyLease::success(uint64_t latency_ms, uint64_t input_tokens, uint64_t output_tokens) {
  if (!pool_) return;
  pool_->report_success(key_.pool, key_.label, latency_ms, input_tokens, output_tokens);
  pool_.reset();
}

// rate_limited tells the pool a refusal for too many requests from other failures; timeouts and
// transport errors pass false.
void KeyLease::failure(bool rate_limited) {
  if (!pool_) return;
  pool_->report_failure(key_.pool, key_.label, rate_limited);
  pool_.reset();
}

// Gives the key back with no verdict on it, for a call that ended without telling anything about
// the key.
void KeyLease::release() {
  if (!pool_) return;
  pool_->release(key_.pool, key_.label);
  pool_.reset();
}

// Tab is let through; other bytes below 0x20 and DEL (0x7F) are not, as a line break in a key
// would split the header that carries it. The loop variable is unsigned because bytes from 0x80 up
// could otherwise be negative and count as below 0x20.
bool key_has_control_chars(std::string_view key) {
  for (unsigned char c : key) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

// Looks for the key as it is and percent-encoded, the form it has in a Google request URL. An
// empty key must return early: an empty needle matches at every position and the loop would not
// end.
std::string redact(std::string text, std::string_view key) {
  if (key.empty()) return text;
  for (const std::string& needle : {std::string(key), http::percent_encode(key)}) {
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos)) {
      text.replace(pos, needle.size(), "[REDACTED]");
      // Steps over the 10 characters of the mark, so a key that is itself part of "[REDACTED]" is
      // not found in it again and again.
      pos += 10;
    }
  }
  return text;
}

// max counts bytes of the body, not of the result: with max 2000, a body of 5000 bytes gives at
// most its first 2000, cut at a boundary, then "… (5000 bytes)".
std::string quote_body(std::string_view body, std::size_t max) {
  if (body.size() <= max) return std::string(body);
  std::string out(text::truncate_to_boundary(body, max));
  out += "… (" + std::to_string(body.size()) + " bytes)";
  return out;
}

// Whole seconds are written as such, the rest in milliseconds: 30000 gives "30s", 1500 gives
// "1500ms".
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

// Uses the steady clock, so a change of the system time cannot bend the result. start must not lie
// ahead of now, or the negative difference would wrap to a huge number.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool is_rate_limited(long status, std::string_view body) {
  if (status == 429) return true;
  // Otherwise only the provider's own rate-limit code counts, read from its
  // error object: a "429" elsewhere in the text (a port, a model name) does not.
  auto doc = json::parse(body);
  // A body that is not JSON has no error object to read, so only the status could have made it a
  // rate limit.
  if (!doc) return false;
  const json::Value& d = *doc;
  const json::Value* err = &d["error"];
  // An error reply may also be an array, whose first element then holds the error object.
  if (d.get_array()) err = &d[0]["error"];
  auto is = [&](const char* field, std::string_view want) {
    const auto* v = (*err)[field].get_string();
    return v && *v == want;
  };
  // The code may be the number 429 or, in the list below, the string "429". A 503 whose error has
  // the status "RESOURCE_EXHAUSTED" counts as well.
  if (auto code = (*err)["code"].get_f64(); code && *code == 429.0) return true;
  return is("status", "RESOURCE_EXHAUSTED") || is("type", "rate_limit_error") || is("code", "rate_limit_exceeded") ||
         is("type", "rate_limit_exceeded") || is("code", "RateLimitReached") || is("code", "429");
}

}  // namespace remote_detail

using namespace remote_detail;

namespace {
constexpr const char* kTarget = "qel_inference::remote";

// The text goes out unchanged, so callers pass one that may quote the key through redact first.
std::unexpected<InferenceError> failed(std::string text) {
  return std::unexpected(InferenceError::inference_failed(std::move(text)));
}

// Puts the reply's text into the "result" of its "done" calls when that is missing, not a string,
// or both at most 49 bytes and shorter than the text. With a text of 300 bytes, a result "ok" is
// replaced and one of 60 bytes stays; with a text of 15 bytes, a result of 20 stays too.
void complete_done_tool(ProtocolResponse& r) {
  if (r.text.empty()) return;
  for (auto& call : r.tool_calls) {
    if (call.name != "done") continue;
    auto it = call.arguments.find("result");
    if (it != call.arguments.end()) {
      if (const auto* s = it->second.get_string(); s && (s->size() > 49 || s->size() >= r.text.size())) continue;
    }
    call.arguments["result"] = r.text;
  }
}
}  // namespace

// Gives the code with its phrase, as in "429 Too Many Requests"; a code not in the table, such as
// 599, gives "599 <unknown status code>".
std::string status_text(long status) {
  static const std::pair<long, const char*> phrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {408, "Request Timeout"}, {409, "Conflict"},
      {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
      {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : phrases) {
    if (code == status) return std::to_string(status) + " " + phrase;
  }
  return std::to_string(status) + " <unknown status code>";
}

// Only the size error names a setting, since that is the one the variable can lift.
std::string body_read_error_text(const http::Error& e) {
  if (e.code == http::ErrorCode::body_too_large) return e.to_string() + " (QEL_HTTP_MAX_BODY_BYTES)";
  return e.to_string();
}

// Counts four bytes as a token, rounded down per message: contents of 10 and 7 bytes give 2 + 1 =
// 3. Content that is not a string, such as a list of blocks, adds nothing.
uint64_t estimate_content_tokens(const json::Array& messages) {
  uint64_t total = 0;
  for (const auto& m : messages) {
    if (const auto* s = m["content"].get_string()) total += s->size() / 4;
  }
  return total;
}

// A limit the caller gave stands as it is. A default one takes at most half the window, to leave
// room for the prompt: 8192 in a window of 4096 becomes 2048. A context length of 0 turns the cap
// off.
uint64_t answer_token_limit(const MaxTokens& max_tokens, uint64_t context_length) {
  if (max_tokens.given || context_length == 0) return max_tokens.value;
  return std::min(max_tokens.value, context_length / 2);
}

// Returns the error for the first kind of media the protocol cannot take, or nothing. Video is
// checked first, so a request with both kinds is refused for its video when neither is supported.
std::optional<InferenceError> media_refusal(const ProtocolHandler& handler,
                                            const std::optional<std::vector<ContentBlock>>& images,
                                            const std::vector<Message>* messages) {
  // Takes the block test as a member pointer, so one search serves both kinds. It covers the
  // separate blocks and those inside multimodal user messages; either source may be absent.
  auto holds = [&](bool (ContentBlock::*is)() const) {
    if (images) {
      for (const auto& b : *images) {
        if ((b.*is)()) return true;
      }
    }
    if (messages) {
      for (const auto& m : *messages) {
        if (const auto* mm = std::get_if<Message::UserMultimodal>(&m.value)) {
          for (const auto& b : mm->content) {
            if ((b.*is)()) return true;
          }
        }
      }
    }
    return false;
  };
  auto refusal = [&](const char* mode, const char* kind, const char* fn) {
    return InferenceError{InferenceError::Code::UnsupportedMode,
                          std::string("mode ") + mode + " not implemented on backend " + std::string(handler.name()) +
                              ": this remote protocol has no native " + kind +
                              " input path; route to a provider that implements ProtocolHandler::" + fn +
                              "() (Gemini)"};
  };
  if (!handler.supports_video() && holds(&ContentBlock::is_video)) {
    return refusal("video-content-block", "video", "supports_video");
  }
  if (!handler.supports_audio() && holds(&ContentBlock::is_audio)) {
    return refusal("audio-content-block", "audio", "supports_audio");
  }
  return std::nullopt;
}

// The old channel is closed before it is replaced: the reading task then fails at its next send
// and ends, instead of filling a channel nobody reads.
RemoteStream& RemoteStream::operator=(RemoteStream&& o) noexcept {
  if (this != &o) {
    if (ch_) ch_->close();
    ch_ = std::move(o.ch_);
  }
  return *this;
}

// A stream that was moved from has no channel left to close.
RemoteStream::~RemoteStream() {
  if (ch_) ch_->close();
}

RemoteLimits RemoteLimits::from_env() {
  RemoteLimits l;
  // A time past a hundred years means a hundred years: a time point that far
  // ahead still fits the clocks (a bare 2^64 - 1 would read as a negative time).
  auto set = [](std::chrono::milliseconds& field, const char* name) {
    if (auto v = env::number(name, env::kMilliseconds)) field = std::chrono::milliseconds(*v);
  };
  set(l.connect, "QEL_HTTP_CONNECT_TIMEOUT_MS");
  set(l.head, "QEL_HTTP_HEAD_TIMEOUT_MS");
  set(l.body, "QEL_HTTP_BODY_TIMEOUT_MS");
  set(l.stream_idle, "QEL_HTTP_STREAM_IDLE_TIMEOUT_MS");
  set(l.stream_total, "QEL_HTTP_STREAM_TOTAL_TIMEOUT_MS");
  // One variable sets both limits, for bodies and for audio.
  if (auto v = env::number("QEL_HTTP_MAX_BODY_BYTES")) l.max_body_bytes = l.max_audio_bytes = *v;
  // The range starts at 1 and ends at the largest size_t, so the cast below loses nothing.
  if (auto v = env::number("QEL_HTTP_MAX_EVENT_BYTES", {1, std::numeric_limits<std::size_t>::max()})) {
    l.max_sse_block_bytes = static_cast<std::size_t>(*v);
  }
  return l;
}

RemoteBackend::RemoteBackend(http::Client& client, RemoteLimits limits, std::shared_ptr<KeyPool> pool)
    : client_(client), limits_(std::move(limits)), pool_(std::move(pool)) {}

// Checks and shapes the request, then hands it to send_request. Whatever can be refused without a
// key is refused here, before one is taken from the pool; sent is then left untouched.
rt::awaitable<std::expected<ProtocolResponse, InferenceError>> RemoteBackend::execute_request(
    const ModelSchema& model, RemoteRequest request, bool* sent) {
  auto endpoint = remote_endpoint_of(model);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  const ProtocolHandler& handler = protocol_handler_for(endpoint->protocol);
  if (auto refused = media_refusal(handler, request.images, request.messages ? &*request.messages : nullptr)) {
    co_return std::unexpected(std::move(*refused));
  }
  // The same number goes into the prompt fitting and into the request body, so the room kept for
  // the answer is the room asked for.
  const uint64_t max_tokens = answer_token_limit(request.max_tokens, model.context_length);
  std::string prompt = request.prompt;
  if (model.context_length != 0) {
    auto fitted = fit_prompt_to_context(request.prompt, request.system, request.tools, max_tokens,
                                        model.context_length, model.name);
    if (!fitted) co_return std::unexpected(std::move(fitted).error());
    prompt = std::move(*fitted);
  }
  // A named empty list lets both arms of the choice below be references, so the messages are not
  // copied.
  static const std::vector<Message> kNoMessages;
  auto built = handler.build_messages(request.messages ? *request.messages : kNoMessages, prompt, request.system,
                                      request.images);
  if (!built) co_return std::unexpected(built.error());
  ChatRequestParts parts;
  parts.model = remote_model_name(model);
  parts.messages = std::move(built->messages);
  parts.system = std::move(built->system);
  if (request.tools) parts.tools = handler.build_tools(*request.tools);
  parts.temperature = request.temperature;
  parts.max_tokens = max_tokens;
  parts.budget_tokens = request.budget_tokens;
  parts.cache_control = request.cache_control;
  parts.stream = false;
  auto reply = co_await send_request(model, std::move(parts), sent);
  if (!reply) co_return std::unexpected(reply.error());
  // Done here and not in send_request, whose direct callers get the reply as parsed.
  complete_done_tool(*reply);
  co_return std::move(*reply);
}

// Makes one attempt with one key. Once the request goes out, each outcome is reported to the lease
// before returning; a refusal before that reports no failure.
rt::awaitable<std::expected<ProtocolResponse, InferenceError>> RemoteBackend::send_request(const ModelSchema& model,
                                                                                          ChatRequestParts parts,
                                                                                          bool* sent) {
  log::SpanRef span = log::new_span(log::Level::info, kTarget, "inference.remote_call",
                                    {{"model", model.name}, {"provider", model.provider}});
  auto endpoint = remote_endpoint_of(model);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  auto selected = pool_->acquire(model, endpoint->endpoint);
  if (!selected) co_return std::unexpected(selected.error());
  // The lease takes the key over right after it is acquired, so that the early return below gives
  // it back.
  KeyLease lease(pool_, endpoint->endpoint, std::move(*selected));
  if (key_has_control_chars(lease.value())) {
    co_return failed("API key " + lease.label() + " holds a control character; it was not sent");
  }
  const ProtocolHandler& handler = protocol_handler_for(endpoint->protocol);
  auto start = std::chrono::steady_clock::now();
  http::Request req;
  req.method = "POST";
  req.url = request_url(endpoint->endpoint, endpoint->protocol, parts.model, lease.value(), api_version_of(model));
  req.headers = handler.headers(lease.value());
  req.body = json::to_string(handler.build_request(parts));
  // A content type set by the handler wins; this only fills the gap.
  if (!http::find_header(req.headers, "Content-Type")) req.headers.push_back({"Content-Type", "application/json"});
  req.max_body_bytes = limits_.max_body_bytes;
  req.connect_timeout = limits_.connect;
  req.connect_timeout_setting = "QEL_HTTP_CONNECT_TIMEOUT_MS";
  req.ca_file = limits_.ca_file;
  // The key headers are for this origin only: a redirect elsewhere ends the call.
  req.cross_origin_redirects = false;
  // The block closes the entered span before the first co_await, so it is not left entered while
  // the coroutine is suspended.
  if (span) {
    log::Span entered(span);
    QEL_DEBUG(kTarget, "protocol handler request", {"url", http::redact_url(req.url)}, {"model", parts.model});
  }
  const std::string key = lease.value();
  // Set before the sending starts: true means the provider may have seen the request, even if the
  // call then fails.
  if (sent) *sent = true;
  auto sending = client_.send(std::move(req));
  auto answered = co_await rt::with_timeout(std::move(sending), limits_.head);
  // The outer result is empty when the time ran out; the inner one holds the transport's own
  // error.
  if (!answered) {
    lease.failure(false);
    co_return failed("request timed out after " + limit_text(limits_.head) + kHeadLimitRemark);
  }
  if (!*answered) {
    lease.failure(false);
    co_return failed(redact("HTTP error: " + answered->error().to_string(), key));
  }
  http::Response resp = std::move(**answered);
  long status = resp.head().status;
  // The body has its own time limit, counted from here, so a call may take the head and body
  // limits together.
  auto reading = resp.text();
  auto read = co_await rt::with_timeout(std::move(reading), limits_.body);
  if (!read) {
    lease.failure(false);
    co_return failed("response body read timed out after " + limit_text(limits_.body) + " (QEL_HTTP_BODY_TIMEOUT_MS)");
  }
  if (!*read) {
    lease.failure(false);
    co_return failed(redact("read body: " + body_read_error_text(read->error()), key));
  }
  // In the charset the reply declares (UTF-8 when none); bytes that are not
  // valid in it are replaced rather than passed on as broken text.
  std::string body = http::decode_text(resp.head().headers, std::move(**read));
  uint64_t latency = elapsed_ms(start);
  if (status < 200 || status > 299) {
    // The one place where a failure can count as a rate limit, as it takes a status and a body to
    // tell.
    lease.failure(is_rate_limited(status, body));
    co_return failed(
        redact("API returned " + status_text(status) + ": " + quote_body(body, limits_.max_quoted_body_bytes), key));
  }
  // Reported before parsing: the key did its work, so a reply that cannot be parsed does not count
  // against it. The input tokens are an estimate, and output tokens are reported as 0.
  lease.success(latency, estimate_content_tokens(parts.messages), 0);
  auto parsed = handler.parse_response(body);
  if (!parsed) co_return std::unexpected(parsed.error());
  if (parsed->usage) parsed->usage->context_window = model.context_length;
  co_return std::move(*parsed);
}

}  // namespace qel::inference
