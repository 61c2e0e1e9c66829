/*
 * Turns a capability into an ordered list of candidate models, and measures a request against a
 * model's context window. A named model is returned alone once resolve_named has checked its
 * capability; otherwise the registry's matches are copied out and sorted, by speech_model_rank in
 * resolve_model_for, or by availability and size in resolve_capability_model. Neither resolver
 * returns an empty list: that becomes an error. The registry is only read.
 */
#include "qel/inference/models/capability.hpp"

#include <algorithm>
#include <limits>

#include "qel/base/json.hpp"

namespace qel::inference {

namespace {

// The largest value, so that a missing latency or size ranks behind a known one.
constexpr uint64_t kAbsent = std::numeric_limits<uint64_t>::max();

using Kind = ModelSource::Kind;

bool is_local_kind(Kind k) { return k == Kind::Local || k == Kind::Mlx || k == Kind::VllmMlx; }
bool is_hosted_kind(Kind k) { return k == Kind::RemoteApi || k == Kind::Proprietary; }

// Lower is better. Names are compared exactly, so renaming a catalogue entry silently drops it to
// the last tier: 1 for SpeechToText, 3 for TextToSpeech.
uint64_t speech_tier(ModelCapability c, std::string_view name) {
  if (c == ModelCapability::SpeechToText) return name == "Parakeet-TDT-0.6B-v3-MLX" ? 0 : 1;
  if (c == ModelCapability::TextToSpeech) {
    if (name == "Qwen3-TTS-12Hz-1.7B-Base-5bit") return 0;
    if (name == "Kokoro-82M-bf16") return 1;
    if (name == "Kokoro-82M-6bit") return 2;
    return 3;
  }
  return 0;
}

// Four bytes to a token, rounded down but never 0: 11 bytes give 2, and an empty string still
// gives 1.
uint64_t est(size_t bytes) { return bytes < 4 ? 1 : bytes / 4; }

// The named model as the single candidate.
std::expected<std::vector<ModelSchema>, InferenceError> resolve_named(const UnifiedRegistry& registry,
                                                                      ModelCapability c, const std::string& name) {
  auto found = registry.resolve(name);
  if (!found) return std::unexpected(std::move(found).error());
  const ModelSchema* s = *found;
  if (!s->has_capability(c)) {
    return std::unexpected(InferenceError::inference_failed("model " + s->name + " does not support " +
                                                            std::string(capability_variant_name(c))));
  }
  // Availability plays no part here, so a caller that names a model may get one whose available
  // flag is false.
  return std::vector<ModelSchema>{*s};
}

InferenceError none_registered(ModelCapability c) {
  return InferenceError::inference_failed("no models registered for capability " +
                                          std::string(capability_variant_name(c)));
}

}  // namespace

std::string_view capability_variant_name(ModelCapability c) noexcept {
  switch (c) {
    case ModelCapability::Generate: return "Generate";
    case ModelCapability::Embed: return "Embed";
    case ModelCapability::Rerank: return "Rerank";
    case ModelCapability::Classify: return "Classify";
    case ModelCapability::Code: return "Code";
    case ModelCapability::Reasoning: return "Reasoning";
    case ModelCapability::Summarize: return "Summarize";
    case ModelCapability::ToolUse: return "ToolUse";
    case ModelCapability::MultiToolCall: return "MultiToolCall";
    case ModelCapability::Vision: return "Vision";
    case ModelCapability::VideoUnderstanding: return "VideoUnderstanding";
    case ModelCapability::AudioUnderstanding: return "AudioUnderstanding";
    case ModelCapability::Grounding: return "Grounding";
    case ModelCapability::SpeechToText: return "SpeechToText";
    case ModelCapability::TextToSpeech: return "TextToSpeech";
    case ModelCapability::ImageGeneration: return "ImageGeneration";
    case ModelCapability::VideoGeneration: return "VideoGeneration";
  }
  // Reached only by a value outside the cases above; without a default label, compilers can warn
  // about an enumerator that has no case.
  return "";
}

SpeechRank speech_model_rank(ModelCapability c, const ModelSchema& m) {
  const Kind k = m.source.kind();
  uint64_t location = is_hosted_kind(k) ? 0 : 1;
  // 0 when available, 1 for a local model that is not, 2 for the rest. An available hosted voice
  // with a p50 of 250 and no size gets {0, 0, 3, 250, kAbsent}.
  uint64_t availability = m.available ? 0 : (is_local_kind(k) ? 1 : 2);
  return {location, availability, speech_tier(c, m.name), m.performance.latency_p50_ms.value_or(kAbsent),
          m.cost.size_mb.value_or(kAbsent)};
}

std::expected<std::vector<ModelSchema>, InferenceError> resolve_model_for(const UnifiedRegistry& registry,
                                                                          ModelCapability c,
                                                                          const std::optional<std::string>& model) {
  if (model) return resolve_named(registry, c, *model);
  std::vector<ModelSchema> out;
  for (const ModelSchema* s : registry.with_capability(c)) out.push_back(*s);
  if (out.empty()) return std::unexpected(none_registered(c));
  std::stable_sort(out.begin(), out.end(), [c](const ModelSchema& a, const ModelSchema& b) {
    return speech_model_rank(c, a) < speech_model_rank(c, b);
  });
  return out;
}

std::expected<std::vector<ModelSchema>, InferenceError> resolve_capability_model(
    const UnifiedRegistry& registry, ModelCapability c, const std::optional<std::string>& model) {
  if (model) return resolve_named(registry, c, *model);
  std::vector<ModelSchema> out;
  for (const ModelSchema* s : registry.with_capability(c)) {
    // Only the search is limited to local kinds; a hosted model still passes when it is named.
    if (is_local_kind(s->source.kind())) out.push_back(*s);
  }
  if (out.empty()) return std::unexpected(none_registered(c));
  std::stable_sort(out.begin(), out.end(), [](const ModelSchema& a, const ModelSchema& b) {
    // false sorts before true, so available models come first, then smaller ones; an unknown size
    // counts as 0 and leads its group.
    auto key = [](const ModelSchema& m) { return std::pair<bool, uint64_t>(!m.available, m.cost.size_mb.value_or(0)); };
    return key(a) < key(b);
  });
  return out;
}

uint64_t estimate_prompt_tokens(const GenerateRequest& request) {
  uint64_t n = est(request.prompt.size());
  if (request.context) n += est(request.context->size());
  if (request.tools) n += est(json::to_string(json::Value(*request.tools)).size());
  return n;
}

PromptEstimate estimate_prompt_tokens(const GenerateRequest& request, const UnifiedRegistry& registry,
                                      const std::optional<std::string>& model_name) {
  PromptEstimate e;
  e.tokens = estimate_prompt_tokens(request);
  if (model_name) {
    // A name that does not resolve is no error here: context_length keeps its initial value.
    if (auto s = registry.resolve(*model_name)) e.context_length = (*s)->context_length;
  }
  // A window of 0 sets no limit. Otherwise the output allowance counts too: with a window of 8192
  // and max_tokens 4096, 4096 prompt tokens fit and 4097 do not.
  e.fits = e.context_length == 0 || e.tokens + request.params.max_tokens <= e.context_length;
  return e;
}

bool request_has_images(const GenerateRequest& request) {
  if (request.images && !request.images->empty()) return true;
  if (request.messages) {
    for (const Message& m : *request.messages) {
      if (std::holds_alternative<Message::UserMultimodal>(m.value)) return true;
    }
  }
  return false;
}

}  // namespace qel::inference
