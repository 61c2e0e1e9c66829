/*
 * Plain value types that carry their own JSON mapping: each record has a static json_fields() that
 * pairs key strings with member pointers, so one table describes the type to the JSON code.
 * ModelSchema sits at the top and holds the rest by value. The choice of where a model runs is the
 * variant in ModelSource, and inside its Proprietary alternative a second variant,
 * ProprietaryAuth, holds the choice of credentials. A tag string tells the alternatives apart in
 * JSON, and tags, alternatives and the Kind enum go by position, so their orders must stay in
 * step.
 */
#pragma once
// ModelSchema: the description of one model the system can run — identity,
// capabilities, context window, performance and cost figures, where it runs
// (ModelSource) and the generation parameters it accepts. The registry keeps
// one per model id and adds the run-time `available` flag, which is never
// part of the JSON form.
//
// JSON: read with json::from_str<ModelSchema> (one object) or
// json::from_str<std::vector<ModelSchema>> (the registry file); written with
// json::to_string / to_string_pretty, every field in declaration order.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel/base/json_record.hpp"

namespace qel::inference {

enum class ModelCapability : uint8_t {
  Generate, Embed, Rerank, Classify, Code, Reasoning, Summarize, ToolUse, MultiToolCall, Vision,
  VideoUnderstanding, AudioUnderstanding, Grounding, SpeechToText, TextToSpeech, ImageGeneration,
  VideoGeneration,
};
// The macro gets only the type and the strings, so a string can belong to its enumerator only by
// position: "tool_use" is eighth here as ToolUse is eighth above. A new capability has to go at
// the same place in both lists, or those after it would read and write under a neighbour's name.
QEL_JSON_ENUM(ModelCapability, "generate", "embed", "rerank", "classify", "code", "reasoning", "summarize",
              "tool_use", "multi_tool_call", "vision", "video_understanding", "audio_understanding", "grounding",
              "speech_to_text", "text_to_speech", "image_generation", "video_generation")

enum class SupportedParam : uint8_t {
  Temperature, TopP, TopK, MaxTokens, StopSequences, FrequencyPenalty, PresencePenalty, Seed, ResponseFormat,
  ExtendedThinking,
};
// Paired by position as well: ten strings for ten enumerators, "temperature" first and
// "extended_thinking" last.
QEL_JSON_ENUM(SupportedParam, "temperature", "top_p", "top_k", "max_tokens", "stop_sequences",
              "frequency_penalty", "presence_penalty", "seed", "response_format", "extended_thinking")

enum class ApiProtocol : uint8_t { OpenAiCompat, OpenAiResponses, Anthropic, Google, AzureOpenAi };
// These are the spellings used in JSON; messages use those of display_name. OpenAiCompat comes
// first and so has the value 0, which a value-initialised ApiProtocol takes.
QEL_JSON_ENUM(ApiProtocol, "open_ai_compat", "open_ai_responses", "anthropic", "google", "azure_open_ai")

// "OpenAiCompat", "OpenAiResponses", "Anthropic", "Google", "AzureOpenAi": the name messages show.
std::string_view display_name(ApiProtocol p) noexcept;

// Plain-HTTP address of an Ollama daemon on this machine.
std::string default_ollama_host();

// An empty optional means no figure is recorded, which is not the same as a recorded 0: the two
// compare unequal.
struct PerformanceEnvelope {
  std::optional<uint64_t> latency_p50_ms{};
  std::optional<uint64_t> latency_p99_ms{};
  std::optional<double> tokens_per_second{};
  // A member missing from this list stays out of the JSON form, though it would still count in the
  // comparison below.
  static auto json_fields() {
    using P = PerformanceEnvelope;
    return json::record<P>("PerformanceEnvelope", json::field("latency_p50_ms", &P::latency_p50_ms),
                           json::field("latency_p99_ms", &P::latency_p99_ms),
                           json::field("tokens_per_second", &P::tokens_per_second));
  }
  // Doubles compare exactly, with no tolerance, so two measured rates that differ in the last bit
  // make the envelopes differ.
  friend bool operator==(const PerformanceEnvelope&, const PerformanceEnvelope&) = default;
};

// As with performance, each figure may be absent by itself; a price of 0 is a stated price, an
// empty one is unknown.
struct CostModel {
  std::optional<double> input_per_mtok{};
  std::optional<double> output_per_mtok{};
  std::optional<uint64_t> size_mb{};
  std::optional<uint64_t> ram_mb{};
  static auto json_fields() {
    using C = CostModel;
    return json::record<C>("CostModel", json::field("input_per_mtok", &C::input_per_mtok),
                           json::field("output_per_mtok", &C::output_per_mtok), json::field("size_mb", &C::size_mb),
                           json::field("ram_mb", &C::ram_mb));
  }
  friend bool operator==(const CostModel&, const CostModel&) = default;
};

// How a proprietary provider authenticates. Stored and written back; nothing
// here signs in or reads the named variables.
// The alternatives live at namespace scope: GCC 12 cannot default-construct
// a variant of nested classes with member initialisers while the enclosing
// class is incomplete.
namespace source_detail {
struct OAuth2Pkce {
  std::string authority;
  std::string client_id{};
  std::vector<std::string> scopes{};
  static auto json_fields() {
    return json::record<OAuth2Pkce>("OAuth2Pkce", json::field("authority", &OAuth2Pkce::authority),
                                    json::field("client_id", &OAuth2Pkce::client_id),
                                    json::field("scopes", &OAuth2Pkce::scopes));
  }
  friend bool operator==(const OAuth2Pkce&, const OAuth2Pkce&) = default;
};
// Holds the name of an environment variable, not the key itself, so writing the schema out does
// not write the secret.
struct ApiKeyEnv {
  std::string env_var;
  static auto json_fields() { return json::record<ApiKeyEnv>("ApiKeyEnv", json::field("env_var", &ApiKeyEnv::env_var)); }
  friend bool operator==(const ApiKeyEnv&, const ApiKeyEnv&) = default;
};
// Same shape as ApiKeyEnv but a type of its own, since the alternative held is what says how the
// credential is to be presented.
struct BearerTokenEnv {
  std::string env_var;
  static auto json_fields() {
    return json::record<BearerTokenEnv>("BearerTokenEnv", json::field("env_var", &BearerTokenEnv::env_var));
  }
  friend bool operator==(const BearerTokenEnv&, const BearerTokenEnv&) = default;
};
}  // namespace source_detail

struct ProprietaryAuth {
  using OAuth2Pkce = source_detail::OAuth2Pkce;
  using ApiKeyEnv = source_detail::ApiKeyEnv;
  using BearerTokenEnv = source_detail::BearerTokenEnv;
  // A default-constructed value holds the first alternative, an OAuth2Pkce with empty strings.
  // Comparison looks at the alternative first: an ApiKeyEnv and a BearerTokenEnv naming the same
  // variable are unequal.
  std::variant<OAuth2Pkce, ApiKeyEnv, BearerTokenEnv> value;
  static constexpr std::string_view json_name = "ProprietaryAuth";
  static constexpr std::string_view json_tag = "type";
  // One tag per alternative, in the variant's order: index 1 is ApiKeyEnv and "api_key_env". Model
  // lists on disk carry these strings, so changing one stops existing files from matching.
  static constexpr std::array<std::string_view, 3> json_tags{"o_auth2_pkce", "api_key_env", "bearer_token_env"};
  friend bool operator==(const ProprietaryAuth&, const ProprietaryAuth&) = default;
};

// How a proprietary provider's endpoint is addressed; every field defaults.
struct ProprietaryProtocol {
  std::string chat_path = "/chat";
  std::string content_type = "application/json";
  bool streaming = false;
  // Keys are compared byte for byte, so "Accept" and "accept" would be two entries, and iteration
  // goes in key order, not in the order the headers were given.
  std::map<std::string, std::string> extra_headers{};
  static auto json_fields() {
    using P = ProprietaryProtocol;
    // The defaults stand twice, here for a text that lacks the key and in the member initialisers
    // for objects built in code. Change both together, or the two ways of making a protocol
    // disagree.
    return json::record<P>("ProprietaryProtocol", json::field("chat_path", &P::chat_path).default_to("/chat"),
                           json::field("content_type", &P::content_type).default_to("application/json"),
                           json::field("streaming", &P::streaming).or_default(),
                           json::field("extra_headers", &P::extra_headers).or_default());
  }
  friend bool operator==(const ProprietaryProtocol&, const ProprietaryProtocol&) = default;
};

// Where a model runs and how it is reached.
namespace source_detail {
struct Local {
  std::string hf_repo;
  std::string hf_filename{};
  std::string tokenizer_repo{};
  static auto json_fields() {
    return json::record<Local>("Local", json::field("hf_repo", &Local::hf_repo),
                               json::field("hf_filename", &Local::hf_filename),
                               json::field("tokenizer_repo", &Local::tokenizer_repo));
  }
  friend bool operator==(const Local&, const Local&) = default;
};
struct RemoteApi {
  std::string endpoint;
  std::string api_key_env{};
  // A list beside the single api_key_env; its record entry is marked or_default, so a text without
  // this key gives an empty list.
  std::vector<std::string> api_key_envs{};
  std::optional<std::string> api_version{};
  // Value-initialised to 0, which is OpenAiCompat.
  ApiProtocol protocol{};
  static auto json_fields() {
    return json::record<RemoteApi>(
        "RemoteApi", json::field("endpoint", &RemoteApi::endpoint),
        json::field("api_key_env", &RemoteApi::api_key_env),
        json::field("api_key_envs", &RemoteApi::api_key_envs).or_default(),
        json::field("api_version", &RemoteApi::api_version), json::field("protocol", &RemoteApi::protocol));
  }
  friend bool operator==(const RemoteApi&, const RemoteApi&) = default;
};
struct Ollama {
  std::string model_tag;
  // Evaluated for each object built without a host; the record below calls the same function, so
  // code and JSON agree on the default.
  std::string host = default_ollama_host();
  static auto json_fields() {
    return json::record<Ollama>("Ollama", json::field("model_tag", &Ollama::model_tag),
                                json::field("host", &Ollama::host).default_to(default_ollama_host()));
  }
  friend bool operator==(const Ollama&, const Ollama&) = default;
};
struct Mlx {
  std::string hf_repo;
  std::optional<std::string> hf_weight_file{};
  static auto json_fields() {
    return json::record<Mlx>("Mlx", json::field("hf_repo", &Mlx::hf_repo),
                             json::field("hf_weight_file", &Mlx::hf_weight_file));
  }
  friend bool operator==(const Mlx&, const Mlx&) = default;
};
struct VllmMlx {
  std::string endpoint;
  std::string model_name{};
  static auto json_fields() {
    return json::record<VllmMlx>("VllmMlx", json::field("endpoint", &VllmMlx::endpoint),
                                 json::field("model_name", &VllmMlx::model_name));
  }
  friend bool operator==(const VllmMlx&, const VllmMlx&) = default;
};
struct Proprietary {
  std::string provider;
  std::string endpoint{};
  // Starts as the first alternative, OAuth2Pkce with an empty authority, so a Proprietary built in
  // code needs its auth set explicitly when it uses another method.
  ProprietaryAuth auth{};
  ProprietaryProtocol protocol{};
  static auto json_fields() {
    return json::record<Proprietary>("Proprietary", json::field("provider", &Proprietary::provider),
                                     json::field("endpoint", &Proprietary::endpoint),
                                     json::field("auth", &Proprietary::auth),
                                     json::field("protocol", &Proprietary::protocol));
  }
  friend bool operator==(const Proprietary&, const Proprietary&) = default;
};

}  // namespace source_detail

struct ModelSource {
  using Local = source_detail::Local;
  using RemoteApi = source_detail::RemoteApi;
  using Ollama = source_detail::Ollama;
  using Mlx = source_detail::Mlx;
  using VllmMlx = source_detail::VllmMlx;
  using Proprietary = source_detail::Proprietary;

  // The order of the alternatives is relied on in three places: json_tags, Kind and the default
  // value, which is an empty Local. A new source is best added at the end of all three lists,
  // which leaves existing positions alone.
  std::variant<Local, RemoteApi, Ollama, Mlx, VllmMlx, Proprietary> value;
  static constexpr std::string_view json_name = "ModelSource";
  static constexpr std::string_view json_tag = "type";
  static constexpr std::array<std::string_view, 6> json_tags{"local", "remote_api", "ollama",
                                                             "mlx", "vllm_mlx", "proprietary"};
  friend bool operator==(const ModelSource&, const ModelSource&) = default;

  // Mirrors the variant's order, because kind() converts the index directly: an Ollama source has
  // index 2, and Kind::Ollama is 2.
  enum class Kind : uint8_t { Local, RemoteApi, Ollama, Mlx, VllmMlx, Proprietary };
  // A variant left without a value by a throwing assignment has the index variant_npos, which the
  // cast turns into 255, equal to no enumerator; runs_locally() then gives false.
  Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
  // local, mlx and vllm_mlx run on this machine; the others are reached remotely.
  bool runs_locally() const noexcept {
    // Decided by the alternative alone, not by any address: an Ollama source counts as not local
    // even with its default host on this machine, and a VllmMlx source counts as local whatever
    // its endpoint says.
    return kind() == Kind::Local || kind() == Kind::Mlx || kind() == Kind::VllmMlx;
  }
};

struct ModelSchema {
  // The key the registry stores the schema under; registering another schema with the same id
  // replaces this one.
  std::string id;
  std::string name{};
  std::string provider{};
  std::string family{};
  std::string version{};
  // A plain list, so order and duplicates are kept and both count when schemas are compared.
  std::vector<ModelCapability> capabilities{};
  uint64_t context_length = 0;
  std::string param_count{};
  std::optional<std::string> quantization{};
  PerformanceEnvelope performance{};
  CostModel cost{};
  ModelSource source{};
  std::vector<std::string> tags{};
  std::vector<SupportedParam> supported_params{};
  bool available = false;  // run-time only: never read or written

  static auto json_fields() {
    using S = ModelSchema;
    // The record leaves out `available`, which is what keeps the flag out of the JSON form. The
    // keys marked or_default are version, param_count, performance, cost, tags and
    // supported_params; a field added later needs such a mark if model lists written before it are
    // still to be read.
    return json::record<S>(
        "ModelSchema", json::field("id", &S::id), json::field("name", &S::name), json::field("provider", &S::provider),
        json::field("family", &S::family), json::field("version", &S::version).or_default(),
        json::field("capabilities", &S::capabilities), json::field("context_length", &S::context_length),
        json::field("param_count", &S::param_count).or_default(), json::field("quantization", &S::quantization),
        json::field("performance", &S::performance).or_default(), json::field("cost", &S::cost).or_default(),
        json::field("source", &S::source), json::field("tags", &S::tags).or_default(),
        json::field("supported_params", &S::supported_params).or_default());
  }
  // Compares `available` too: a schema flagged true and the one read back from its own JSON text,
  // where the flag is false, are unequal though every stored field matches.
  friend bool operator==(const ModelSchema&, const ModelSchema&) = default;

  bool has_capability(ModelCapability c) const noexcept;
  bool has_tag(std::string_view t) const noexcept;
};

// The registry file's text: the list pretty-printed with two-space indentation, no final newline.
std::string write_models_json(const std::vector<ModelSchema>& models);

}  // namespace qel::inference
