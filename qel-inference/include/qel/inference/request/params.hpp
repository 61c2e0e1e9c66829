#pragma once
// Sampling, length and control settings of one generation request, with the
// two value sets they use. Every field has a default, so an absent "params",
// {} and [] all read as GenerateParams{}.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qel/base/json_record.hpp"

namespace qel::inference {

// Whether the model thinks before answering; local generation turns it into
// the chat template's thinking switch.
enum class ThinkingMode : uint8_t { Auto, On, Off };
QEL_JSON_ENUM(ThinkingMode, "auto", "on", "off")

// The class of work a request belongs to; the router weighs candidates by it.
enum class Workload : uint8_t { Interactive, Batch, Background };
QEL_JSON_ENUM(Workload, "interactive", "batch", "background")

// The answer's token limit, remembering whether someone chose it. A limit
// nobody chose (the default 4096) may be lowered to leave a small context
// window room for the prompt; a chosen one is kept as given. Reads and
// converts as the plain number; a number assigned or read from JSON counts as
// chosen.
struct MaxTokens {
  static constexpr uint64_t kDefault = 4096;
  uint64_t value = kDefault;
  bool given = false;

  constexpr MaxTokens() = default;
  constexpr MaxTokens(uint64_t v) : value(v), given(true) {}  // NOLINT: a number is a chosen limit
  constexpr operator uint64_t() const { return value; }      // NOLINT
};

struct GenerateParams {
  // Local generation samples greedily at 0 or below; the OpenAI and Anthropic
  // protocols leave it out below 0. Read from any number, no range check.
  double temperature = 0.7;
  double top_p = 0.9;
  // 0 (or a value not below the vocabulary size) keeps every token.
  uint64_t top_k = 0;
  MaxTokens max_tokens{};
  // Texts that end local generation once the output contains one of them.
  std::vector<std::string> stop{};
  // Extended-thinking budget; 0 asks for none.
  uint64_t budget_tokens = 0;
  Workload workload = Workload::Interactive;
  // Carried along; the protocols write their own "auto" whenever tools are given.
  std::optional<std::string> tool_choice{};
  ThinkingMode thinking = ThinkingMode::Auto;

  // Null is refused in every field but "tool_choice".
  static auto json_fields() {
    return json::record<GenerateParams>(
        "GenerateParams", json::field("temperature", &GenerateParams::temperature).default_to(0.7),
        json::field("top_p", &GenerateParams::top_p).default_to(0.9),
        json::field("top_k", &GenerateParams::top_k).or_default(),
        json::field("max_tokens", &GenerateParams::max_tokens).or_default(),
        json::field("stop", &GenerateParams::stop).or_default(),
        json::field("budget_tokens", &GenerateParams::budget_tokens).or_default(),
        json::field("workload", &GenerateParams::workload).default_to(Workload::Interactive),
        json::field("tool_choice", &GenerateParams::tool_choice),
        json::field("thinking", &GenerateParams::thinking).default_to(ThinkingMode::Auto));
  }
  friend bool operator==(const GenerateParams&, const GenerateParams&) = default;
};

}  // namespace qel::inference

namespace qel::json {
template <>
struct Codec<inference::MaxTokens> {
  static bool read(Reader& r, inference::MaxTokens& v) {
    if (!Codec<uint64_t>::read(r, v.value)) return false;
    v.given = true;
    return true;
  }
  static void write(Writer& w, const inference::MaxTokens& v) { Codec<uint64_t>::write(w, v.value); }
};
}  // namespace qel::json
