#pragma once
// Where a request to a hosted model goes: its endpoint and protocol, the name
// sent to the provider, and the request URL of each protocol.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qel/inference/models/model_schema.hpp"
#include "qel/inference/request/error.hpp"

namespace qel::inference {

struct RemoteEndpoint {
  std::string endpoint;
  ApiProtocol protocol = ApiProtocol::OpenAiCompat;
};

// remote_api: its endpoint and protocol; ollama: its host; vllm_mlx: its
// endpoint (both OpenAI-compatible). Other sources fail: "model {id} is not remote".
std::expected<RemoteEndpoint, InferenceError> remote_endpoint_of(const ModelSchema& model);

// vllm_mlx: the source's model_name; every other source: the schema's name.
std::string remote_model_name(const ModelSchema& model);

// The endpoint without trailing "/", alone when it already ends with the path
// (leading "/" removed), else followed by the whole path.
std::string join_endpoint_url(std::string_view endpoint, std::string_view path);

// The api_version of a remote_api source, if set.
std::optional<std::string> api_version_of(const ModelSchema& model);

// The request URL: Gemini carries the model and key, Azure the deployment and
// api-version (default "2024-10-21"), both percent-encoded; the others join
// the endpoint with the protocol's chat path.
std::string request_url(std::string_view endpoint, ApiProtocol protocol, std::string_view model,
                        std::string_view key, const std::optional<std::string>& api_version);

}  // namespace qel::inference
