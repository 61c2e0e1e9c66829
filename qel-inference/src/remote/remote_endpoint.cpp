/*
 * Works out where a model's requests go: the endpoint and protocol, the model name to send, and
 * the full URL. The model's source decides the first two, and callers then pass these to
 * request_url, which puts the path together by protocol. Nothing here keeps state or does any I/O.
 */
#include "qel/inference/remote/remote_endpoint.hpp"

#include "qel/base/http.hpp"
#include "qel/inference/remote/protocol.hpp"

namespace qel::inference {

std::expected<RemoteEndpoint, InferenceError> remote_endpoint_of(const ModelSchema& model) {
  const auto& src = model.source.value;
  if (const auto* r = std::get_if<ModelSource::RemoteApi>(&src)) return RemoteEndpoint{r->endpoint, r->protocol};
  // These local servers carry no protocol of their own in the schema and are spoken to in the
  // OpenAI form.
  if (const auto* o = std::get_if<ModelSource::Ollama>(&src)) return RemoteEndpoint{o->host, ApiProtocol::OpenAiCompat};
  if (const auto* v = std::get_if<ModelSource::VllmMlx>(&src)) {
    return RemoteEndpoint{v->endpoint, ApiProtocol::OpenAiCompat};
  }
  return std::unexpected(InferenceError::inference_failed("model " + model.id + " is not remote"));
}

std::string remote_model_name(const ModelSchema& model) {
  if (const auto* v = std::get_if<ModelSource::VllmMlx>(&model.source.value)) return v->model_name;
  return model.name;
}

namespace {
std::string_view trim_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}
}  // namespace

// An endpoint that already ends in the path is not given it twice; otherwise the path is added as
// it stands, so it needs its leading slash.
std::string join_endpoint_url(std::string_view endpoint, std::string_view path) {
  std::string_view base = trim_trailing_slashes(endpoint);
  std::string_view core = path;
  while (core.starts_with('/')) core.remove_prefix(1);
  if (base.ends_with(core)) return std::string(base);
  return std::string(base) + std::string(path);
}

std::optional<std::string> api_version_of(const ModelSchema& model) {
  if (const auto* r = std::get_if<ModelSource::RemoteApi>(&model.source.value)) return r->api_version;
  return std::nullopt;
}

std::string request_url(std::string_view endpoint, ApiProtocol protocol, std::string_view model,
                        std::string_view key, const std::optional<std::string>& api_version) {
  switch (protocol) {
    case ApiProtocol::Google:
      // Here the key is part of the URL, so the URL must be redacted before it is logged. Encoding
      // keeps a slash in the model name from starting a new path segment.
      return std::string(trim_trailing_slashes(endpoint)) + "/v1beta/models/" + http::percent_encode(model) +
             ":generateContent?key=" + http::percent_encode(key);
    case ApiProtocol::AzureOpenAi:
      return std::string(trim_trailing_slashes(endpoint)) + "/openai/deployments/" + http::percent_encode(model) +
             "/chat/completions?api-version=" + http::percent_encode(api_version ? *api_version : "2024-10-21");
    // The other protocols use neither model, key nor version in the URL.
    default: return join_endpoint_url(endpoint, protocol_handler_for(protocol).chat_path());
  }
}

}  // namespace qel::inference
