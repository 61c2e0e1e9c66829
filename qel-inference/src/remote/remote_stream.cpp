// Streamed requests: the request forms of the streaming protocols and the
// task that turns the event stream into StreamEvent items.
#include <algorithm>

#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/http.hpp"
#include "qel/base/log.hpp"
#include "qel/inference/remote/remote.hpp"
#include "qel/inference/remote/remote_endpoint.hpp"
#include "qel/inference/remote/stream.hpp"
#include "qel/inference/remote/truncate.hpp"
#include "remote/remote_support.hpp"

namespace qel::inference {

using namespace remote_detail;

namespace {

std::unexpected<InferenceError> failed(std::string text) {
  return std::unexpected(InferenceError::inference_failed(std::move(text)));
}

json::Value stream_body(ApiProtocol protocol, const std::string& model, BuiltMessages built,
                        const std::optional<json::Array>& tools, const StreamRequest& request,
                        uint64_t max_tokens) {
  if (protocol == ApiProtocol::Anthropic) {
    json::Object body;
    body["model"] = model;
    body["max_tokens"] = max_tokens;
    body["stream"] = true;
    body["messages"] = json::Value(std::move(built.messages));
    if (built.system) body["system"] = *built.system;
    if (request.temperature >= 0.0) body["temperature"] = request.temperature;
    if (tools) body["tools"] = json::Value(*tools);
    return json::Value(std::move(body));
  }
  ChatRequestParts parts;
  parts.model = model;
  if (built.system) {
    parts.messages.push_back(json::Value(json::Object{{"content", *built.system}, {"role", "system"}}));
  }
  for (auto& m : built.messages) parts.messages.push_back(std::move(m));
  parts.tools = tools;
  parts.temperature = request.temperature;
  parts.max_tokens = max_tokens;
  parts.stream = true;
  // The token limit is named by the same model rule as a whole request:
  // the o-series and gpt-5 / gpt-4.1 models refuse "max_tokens".
  return openai_chat_body(parts, request.tool_choice ? *request.tool_choice : "auto",
                          protocol != ApiProtocol::AzureOpenAi);
}

// The reading task. Ends the key's lease on every path: success after a
// complete answer, failure for a read error, a provider error event, an
// oversized block, a stream past its size or time limit, or a body that ends
// before the answer is complete; release when the consumer is gone.
rt::awaitable<void> sse_event_stream(http::Response resp, std::shared_ptr<RemoteStream::Channel> ch,
                                     ApiProtocol protocol, KeyLease lease, std::chrono::steady_clock::time_point start,
                                     uint64_t input_tokens, RemoteLimits limits) {
  const ProtocolHandler& handler = protocol_handler_for(protocol);
  const std::string key = lease.value();
  SseReader reader(limits.max_sse_block_bytes);
  bool finished = false;
  uint64_t received = 0;  // raw bytes of the event stream so far
  auto fail = [&](std::string text) -> rt::awaitable<void> {
    lease.failure(false);
    co_await ch->send(std::unexpected(InferenceError::inference_failed(redact(std::move(text), key))));
    ch->close();
  };
  // The limits' errors name the limit and what came; what came went to the
  // consumer piece by piece and is not repeated here.
  auto too_long = [&] {
    return "stream still running after its total time limit of " + limit_text(limits.stream_total) +
           " (QEL_HTTP_STREAM_TOTAL_TIMEOUT_MS): cut off after " + std::to_string(received) + " bytes";
  };
  const auto deadline = start + limits.stream_total;
  for (;;) {
    // A provider that sent its head and then went quiet must not hold the
    // stream (and its consumer) for ever, nor one that never stops sending.
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      // Named before it is awaited: GCC 12 may destroy a temporary written
      // inside a co_await expression twice.
      auto failing = fail(too_long());
      co_await std::move(failing);
      co_return;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    const bool total_first = left < limits.stream_idle;
    auto waiting = resp.next();
    auto next = co_await rt::with_timeout(std::move(waiting), total_first ? left : limits.stream_idle);
    if (!next) {
      std::string why = total_first ? too_long()
                                    : "stream idle for " + limit_text(limits.stream_idle) +
                                          " (QEL_HTTP_STREAM_IDLE_TIMEOUT_MS): the provider sent nothing more";
      auto failing = fail(std::move(why));
      co_await std::move(failing);
      co_return;
    }
    auto piece = std::move(*next);
    if (!piece) {
      co_await fail("stream read: " + piece.error().to_string());
      co_return;
    }
    if (!*piece) break;
    received += (*piece)->size();
    if (received > limits.max_body_bytes) {
      auto failing = fail("stream larger than its size limit of " + std::to_string(limits.max_body_bytes) +
                          " bytes (QEL_HTTP_MAX_BODY_BYTES): cut off after " + std::to_string(received) + " bytes");
      co_await std::move(failing);
      co_return;
    }
    auto events = reader.feed(**piece);
    if (!events) {
      auto failing = fail(events.error() + " (QEL_HTTP_MAX_EVENT_BYTES)");
      co_await std::move(failing);
      co_return;
    }
    for (auto& e : *events) {
      if (e.data == "[DONE]") {
        finished = true;
        continue;
      }
      if (protocol == ApiProtocol::Anthropic) {
        if (e.event == "message_stop") finished = true;
        if (e.event == "error") {
          co_await fail("provider stream error: " + quote_body(e.data, limits.max_quoted_body_bytes));
          co_return;
        }
      }
      for (auto& out : handler.parse_stream_event(e.event, e.data)) {
        if (!co_await ch->send(std::move(out))) co_return;  // consumer gone: the lease releases the key
      }
    }
  }
  if (!finished) {
    co_await fail("stream ended before the provider finished its answer");
    co_return;
  }
  lease.success(elapsed_ms(start), input_tokens, 0);
  ch->close();
}

}  // namespace

rt::awaitable<std::expected<RemoteStream, InferenceError>> RemoteBackend::stream_request(const ModelSchema& model,
                                                                                        StreamRequest request) {
  auto endpoint = remote_endpoint_of(model);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  const ApiProtocol protocol = endpoint->protocol;
  const ProtocolHandler& handler = protocol_handler_for(protocol);
  // Everything that can refuse the request does so before a key is taken.
  if (protocol == ApiProtocol::Google) co_return failed("streaming not supported for Google protocol");
  if (auto refused = media_refusal(handler, request.images, nullptr)) co_return std::unexpected(std::move(*refused));
  // The same window check and prompt fitting as a whole request: a stream is
  // no way past them.
  const uint64_t max_tokens = answer_token_limit(request.max_tokens, model.context_length);
  std::string prompt = std::move(request.prompt);
  if (model.context_length != 0) {
    auto fitted = fit_prompt_to_context(prompt, request.context, request.tools, max_tokens, model.context_length,
                                        model.name);
    if (!fitted) co_return std::unexpected(std::move(fitted).error());
    prompt = std::move(*fitted);
  }
  std::string model_name = remote_model_name(model);
  auto built = handler.build_messages({}, prompt, request.context, request.images);
  if (!built) co_return std::unexpected(built.error());
  std::optional<json::Array> tools;
  if (request.tools) tools = handler.build_tools(*request.tools);

  auto selected = pool_->acquire(model, endpoint->endpoint);
  if (!selected) co_return std::unexpected(selected.error());
  KeyLease lease(pool_, endpoint->endpoint, std::move(*selected));
  if (key_has_control_chars(lease.value())) {
    co_return failed("API key " + lease.label() + " holds a control character; it was not sent");
  }
  const std::string key = lease.value();
  http::Request req;
  req.method = "POST";
  if (protocol == ApiProtocol::AzureOpenAi) {
    req.url = request_url(endpoint->endpoint, protocol, model_name, key, api_version_of(model));
  } else {
    req.url = join_endpoint_url(endpoint->endpoint, protocol == ApiProtocol::Anthropic ? "/v1/messages"
                                                                                       : "/v1/chat/completions");
  }
  req.headers = handler.headers(key);
  json::Value body = stream_body(protocol, model_name, std::move(*built), tools, request, max_tokens);
  uint64_t input_tokens = 0;
  if (const auto* msgs = body["messages"].get_array()) input_tokens = estimate_content_tokens(*msgs);
  req.body = json::to_string(body);
  req.connect_timeout = limits_.connect;
  req.connect_timeout_setting = "QEL_HTTP_CONNECT_TIMEOUT_MS";
  req.ca_file = limits_.ca_file;
  // The key headers are for this origin only: a redirect elsewhere ends the call.
  req.cross_origin_redirects = false;
  QEL_DEBUG("qel_inference::remote", "stream request", {"url", http::redact_url(req.url)}, {"model", model_name});

  // The total limit runs from here: the wait for the reply's head is part of
  // it, and so is an error reply's body.
  auto start = std::chrono::steady_clock::now();
  const bool total_first = limits_.stream_total < limits_.head;
  auto sending = client_.send(std::move(req));
  auto sent = co_await rt::with_timeout(std::move(sending), total_first ? limits_.stream_total : limits_.head);
  if (!sent) {
    lease.failure(false);
    if (total_first) {
      co_return failed("stream request got no reply within its total time limit of " +
                       limit_text(limits_.stream_total) + " (QEL_HTTP_STREAM_TOTAL_TIMEOUT_MS)");
    }
    co_return failed("stream request timed out after " + limit_text(limits_.head) + kHeadLimitRemark);
  }
  if (!*sent) {
    lease.failure(false);
    co_return failed(redact("HTTP error: " + sent->error().to_string(), key));
  }
  http::Response resp = std::move(**sent);
  long status = resp.head().status;
  if (status < 200 || status > 299) {
    std::string reply;
    auto reading = resp.text();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(start + limits_.stream_total -
                                                                    std::chrono::steady_clock::now());
    auto read = co_await rt::with_timeout(std::move(reading),
                                          std::clamp(left, std::chrono::milliseconds(0), limits_.body));
    if (read && *read) reply = http::decode_text(resp.head().headers, std::move(**read));
    lease.failure(is_rate_limited(status, reply));
    co_return failed(redact(
        "API returned " + status_text(status) + ": " + quote_body(reply, limits_.max_quoted_body_bytes), key));
  }
  auto ch = std::make_shared<RemoteStream::Channel>(RemoteStream::kCapacity);
  auto task = sse_event_stream(std::move(resp), ch, protocol, std::move(lease), start, input_tokens, limits_);
  if (auto spawned = rt::spawn_detached(std::move(task)); !spawned) {
    co_return failed("stream task: " + spawned.error().to_string());
  }
  co_return RemoteStream(std::move(ch));
}

}  // namespace qel::inference
