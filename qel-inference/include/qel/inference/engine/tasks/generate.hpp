#pragma once
// Local generation around a LocalTextModel: the chat template, the sampler,
// the stop tokens, the removal of the reasoning block, incremental decoding of
// streamed text, and the token loop itself (LocalGeneration), which both the
// whole and the streamed local generation drive.
//
// Fixed numbers: a context of 32768 positions, of which min(max_tokens, 8192)
// are kept for the answer; a longer prompt keeps its last tokens.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/random.hpp"
#include "qel/inference/backend/model_interface.hpp"
#include "qel/inference/request/error.hpp"
#include "qel/inference/request/params.hpp"
#include "qel/inference/request/request.hpp"

namespace qel::inference {

inline constexpr uint64_t kLocalContextLength = 32768;
inline constexpr uint64_t kLocalMaxReserve = 8192;

// The model input: a prompt holding "<|im_start|>" unchanged; otherwise a
// system turn (with the context when one is given, even an empty one), the
// thinking switch, the user turn and an opened assistant turn (with an empty
// reasoning block for Off).
std::string apply_chat_template(std::string_view prompt, const std::optional<std::string>& context,
                                ThinkingMode mode);

// With On, the text unchanged. Otherwise the part after the first "</think>"
// without its leading white space; an unclosed "<think>" gives an empty text.
std::string strip_think(std::string_view text, ThinkingMode mode);

// The next token from the logits of the last position.
// - temperature <= 0: the first index of the greatest logit; no random draw.
// - otherwise: logits / temperature; with 0 < top_k < n exactly the top_k
//   greatest logits stay (ties at the border broken by position); softmax;
//   with top_p < 1 the smallest set of most probable tokens whose sum exceeds
//   top_p stays, renormalised; then one draw of 24 random bits. A token whose
//   probability is 0 is never drawn.
// InferenceFailed on empty logits or when no logit is finite.
std::expected<uint32_t, InferenceError> sample_next_token(std::span<const float> logits, const GenerateParams& params,
                                                          Rng& rng);
// The same with the calling thread's generator.
std::expected<uint32_t, InferenceError> sample_next_token(std::span<const float> logits,
                                                          const GenerateParams& params);

// The sampler's passes run eight floats at a time where the processor has
// AVX2, else four; both give the same tokens. Tests switch to four here to
// cover that path on any machine (false: back to the processor's choice).
void sampler_use_baseline_width(bool on) noexcept;

// "<|endoftext|>", else "</s>", else none.
std::optional<uint32_t> eos_token_id(LocalTextModel& model);

// Turns a growing list of ids into text pieces that never split a character:
// a piece is given out only once it decodes to complete characters (the
// decoding of a window of recent ids, so tokenizers whose pieces depend on
// their neighbours decode right too). Concatenated, the pieces equal the
// decoding of all ids.
class Utf8Joiner {
 public:
  // Call after appending one id to `ids`; the new text, possibly empty.
  std::expected<std::string, InferenceError> push(LocalTextModel& model, std::span<const uint32_t> ids);
  // Whatever is held back at the end (an incomplete character as decoded).
  std::expected<std::string, InferenceError> flush(LocalTextModel& model, std::span<const uint32_t> ids);

 private:
  size_t prefix_ = 0;  // start of the decoding window
  size_t read_ = 0;    // ids [prefix_, read_) are already given out
};

// Whether the text ends inside a character: an incomplete UTF-8 sequence or
// a replacement character (what tokenizers decode a partial byte run to).
bool ends_incomplete(std::string_view text) noexcept;

// One local generation, step by step. start() clears the cache, applies the
// template, encodes, cuts the prompt to its budget, runs the prompt and draws
// the first token; next() gives each accepted token's text piece (when pieces
// are wanted) until the answer ends (end-of-text or "<|im_end|>" drawn, a stop
// text in the answer, or max_tokens passes); finish() decodes the answer and
// removes the reasoning block. Every error ends the generation.
class LocalGeneration {
 public:
  struct Options {
    bool pieces = false;             // compute text pieces for streaming
    bool truncation_notice = false;  // write the one-line notice to standard error when cutting
  };
  static std::expected<LocalGeneration, InferenceError> start(LocalTextModel& model, const GenerateRequest& request,
                                                              Rng& rng, Options options);

  struct Step {
    std::string piece;  // empty when pieces are off or the token decodes to nothing yet
  };
  // The next accepted token, or nullopt when the answer has ended.
  std::expected<std::optional<Step>, InferenceError> next();
  // Text held back at the end because it ended inside a character (pieces on).
  std::expected<std::string, InferenceError> flush_piece();
  // The whole answer after strip_think.
  std::expected<std::string, InferenceError> finish();

  size_t prompt_tokens() const noexcept { return prompt_count_; }
  const std::vector<uint32_t>& generated() const noexcept { return generated_; }

 private:
  LocalGeneration(LocalTextModel& model, const GenerateRequest& request, Rng& rng, Options options)
      : model_(&model), request_(&request), rng_(&rng), options_(options) {}
  std::expected<void, InferenceError> draw(std::span<const uint32_t> ids, uint32_t offset);

  LocalTextModel* model_;
  const GenerateRequest* request_;
  Rng* rng_;
  Options options_;
  std::optional<uint32_t> eos_;
  std::optional<uint32_t> im_end_;
  size_t prompt_count_ = 0;
  uint64_t steps_ = 0;
  uint32_t current_ = 0;
  bool ended_ = false;        // nothing more to generate
  bool stop_after_ = false;   // the last accepted token completed a stop text
  std::vector<uint32_t> generated_;
  Utf8Joiner joiner_;
};

// local_generate: one whole local generation on a model the caller holds exclusively.
std::expected<std::string, InferenceError> local_generate(LocalTextModel& model, const GenerateRequest& request,
                                                          Rng& rng);

}  // namespace qel::inference
