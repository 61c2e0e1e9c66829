#pragma once
// The requests of the non-generative tasks: classification, embedding,
// transcription and synthesis. The built-in tools "classify", "embed",
// "transcribe" and "synthesize" read them from their parameter value
// (read_tool_params, tool_params.hpp); the Python methods build them directly.
// They are only read, never written back. In every record an optional text
// reads null as unset, while null in a list, a boolean or "format" is a
// wrong type.
#include <optional>
#include <string>
#include <vector>

#include "qel/base/json_record.hpp"

namespace qel::inference {

// Classify a text against candidate labels. The array form needs all three
// elements ("model" may be null).
struct ClassifyRequest {
  std::string text{};
  std::vector<std::string> labels{};  // may be empty
  // Unset: the engine picks a small model itself.
  std::optional<std::string> model{};

  static auto json_fields() {
    return json::record<ClassifyRequest>("ClassifyRequest", json::field("text", &ClassifyRequest::text),
                                         json::field("labels", &ClassifyRequest::labels),
                                         json::field("model", &ClassifyRequest::model).needs_element());
  }
  friend bool operator==(const ClassifyRequest&, const ClassifyRequest&) = default;
};

// Turn texts into embedding vectors, one per text, in order.
struct EmbedRequest {
  std::vector<std::string> texts{};
  std::optional<std::string> model{};
  // Prefix of query texts; unset: the engine's default instruction.
  std::optional<std::string> instruction{};
  bool is_query = false;  // false embeds the texts as documents

  static auto json_fields() {
    return json::record<EmbedRequest>("EmbedRequest", json::field("texts", &EmbedRequest::texts),
                                      json::field("model", &EmbedRequest::model),
                                      json::field("instruction", &EmbedRequest::instruction),
                                      json::field("is_query", &EmbedRequest::is_query).or_default());
  }
  friend bool operator==(const EmbedRequest&, const EmbedRequest&) = default;
};

// Speech to text from a local audio file (not opened by reading).
struct TranscribeRequest {
  std::string audio_path{};
  std::optional<std::string> model{};
  std::optional<std::string> language{};
  std::optional<std::string> prompt{};  // context for the recogniser
  bool timestamps = false;            // detailed, timed output where offered

  static auto json_fields() {
    return json::record<TranscribeRequest>("TranscribeRequest",
                                           json::field("audio_path", &TranscribeRequest::audio_path),
                                           json::field("model", &TranscribeRequest::model),
                                           json::field("language", &TranscribeRequest::language),
                                           json::field("prompt", &TranscribeRequest::prompt),
                                           json::field("timestamps", &TranscribeRequest::timestamps).or_default());
  }
  friend bool operator==(const TranscribeRequest&, const TranscribeRequest&) = default;
};

// Text to speech into an audio file. The three advanced controls (honoured by
// the Qwen3-TTS models only) are also read from the short keys "ref_audio",
// "ref_text" and "instruct"; giving both keys of one field is a duplicate.
struct SynthesizeRequest {
  std::string text{};
  std::optional<std::string> model{};
  std::optional<std::string> voice{};
  std::optional<std::string> language{};
  std::optional<float> speed{};  // any number, no range check
  std::optional<std::string> output_path{};
  std::string format = "wav";  // not checked against a list of formats
  std::optional<std::string> reference_audio_path{};
  std::optional<std::string> reference_text{};
  std::optional<std::string> voice_instruction{};
  // True: fail when the backend cannot honour the advanced controls that are
  // set; false: go on without them.
  bool strict_capabilities = false;

  static auto json_fields() {
    using S = SynthesizeRequest;
    return json::record<S>(
        "SynthesizeRequest", json::field("text", &S::text), json::field("model", &S::model),
        json::field("voice", &S::voice), json::field("language", &S::language), json::field("speed", &S::speed),
        json::field("output_path", &S::output_path), json::field("format", &S::format).default_to("wav"),
        json::field("reference_audio_path", &S::reference_audio_path).alias("ref_audio"),
        json::field("reference_text", &S::reference_text).alias("ref_text"),
        json::field("voice_instruction", &S::voice_instruction).alias("instruct"),
        json::field("strict_capabilities", &S::strict_capabilities).or_default());
  }
  friend bool operator==(const SynthesizeRequest&, const SynthesizeRequest&) = default;
};

}  // namespace qel::inference
