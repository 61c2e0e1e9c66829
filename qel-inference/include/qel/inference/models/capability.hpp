#pragma once
// Choosing candidate models for a capability (speech, image and video
// generation), and two small facts about a generation request that routing
// uses: its prompt-size estimate and whether it carries images.
//
// Resolution reads the registry as the engine built it and takes no lock;
// every answer holds copies of the schemas, in order of preference, and is
// never empty.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/inference/models/model_schema.hpp"
#include "qel/inference/models/registry.hpp"
#include "qel/inference/request/error.hpp"
#include "qel/inference/request/request.hpp"

namespace qel::inference {

// The capability's name in messages: "SpeechToText", "ImageGeneration", ...
std::string_view capability_variant_name(ModelCapability c) noexcept;

// The sort key of speech candidates: location, availability, speech tier,
// latency p50, size; smaller first.
using SpeechRank = std::array<uint64_t, 5>;
SpeechRank speech_model_rank(ModelCapability c, const ModelSchema& m);

// A named model (id exactly, else name ignoring ASCII case) that has the
// capability, as the only candidate; without a name, every model with the
// capability ordered by speech_model_rank (stable). Failures: ModelNotFound
// for an unknown name; InferenceFailed "model {} does not support {}" or
// "no models registered for capability {}".
std::expected<std::vector<ModelSchema>, InferenceError> resolve_model_for(
    const UnifiedRegistry& registry, ModelCapability c, const std::optional<std::string>& model);

// As resolve_model_for for a named model; without a name, only models that
// run on this machine (local, mlx, vllm_mlx sources), available ones first,
// then by size (a model without a size counts 0).
std::expected<std::vector<ModelSchema>, InferenceError> resolve_capability_model(
    const UnifiedRegistry& registry, ModelCapability c, const std::optional<std::string>& model);

// Bytes / 4 (at least 1) of the prompt, plus the same of the context and of
// the tool list's compact JSON when present. Messages and media are not counted.
uint64_t estimate_prompt_tokens(const GenerateRequest& request);

struct PromptEstimate {
  uint64_t tokens = 0;
  uint64_t context_length = 0;  // of the named model (id, then name); 0 when unknown or unnamed
  bool fits = true;             // tokens + max_tokens within context_length (always when 0)
};
PromptEstimate estimate_prompt_tokens(const GenerateRequest& request, const UnifiedRegistry& registry,
                                      const std::optional<std::string>& model_name);

// Images present and not empty, or a user_multimodal message among the messages.
bool request_has_images(const GenerateRequest& request);

}  // namespace qel::inference
