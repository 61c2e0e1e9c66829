/*
 * Reranking by a yes/no question: builds the prompt that asks a model whether one document fits a
 * query, turns the text it answers into a score, and orders the scored documents. The caller runs
 * the generation between prompt and score. Scores are only 1, 0 or a neutral 0.5, so ties are
 * common and the original index decides among them. No state is kept between calls.
 */
#include "qel/inference/engine/rerank.hpp"

#include <algorithm>

#include "qel/base/log.hpp"

namespace qel::inference {

namespace {

constexpr std::string_view kRerankSystem =
    "Judge whether the Document meets the requirements based on the Query and the Instruct provided. "
    "Note that the answer can only be \"yes\" or \"no\".";

bool ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Length of the UTF-8 sequence starting with `lead` (1 for a stray byte).
size_t sequence_length(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  size_t n = 1;
  if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
  } else if (lead >= 0xE0) {
    // Leads above 0xF4 fail the first test and land here, so 0xF5 counts as one stray byte.
    n = lead <= 0xEF ? 3 : 1;
  } else if (lead >= 0xC2) {
    n = 2;
  }
  // A sequence cut off by the end of the text counts byte by byte, so the caller never steps past
  // the end.
  if (at + n > text.size()) return 1;
  for (size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

}  // namespace

std::string rerank_prompt(std::string_view instruction, std::string_view query, std::string_view document) {
  std::string out;
  out.reserve(300 + instruction.size() + query.size() + document.size());
  out += "<|im_start|>system\n";
  out += kRerankSystem;
  out += "<|im_end|>\n<|im_start|>user\n<Instruct>: ";
  out += instruction;
  out += "\n<Query>: ";
  out += query;
  out += "\n<Document>: ";
  out += document;
  // The think block is already closed, so the answer's first word can be the verdict.
  out += "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";
  return out;
}

// A whole non-ASCII character becomes one space, so the result can be shorter than `text` and
// offsets don't carry over.
std::string alnum_words(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(ascii_alnum(c) ? static_cast<char>(c) : ' ');
      ++i;
    } else {
      out.push_back(' ');
      i += sequence_length(text, i);
    }
  }
  return out;
}

// Whole words only, the first five at most: "Answer: Yes." gives 1, "not sure" gives 0.5.
float rerank_score(std::string_view answer, std::string_view model) {
  std::string lowered(answer);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string words = alnum_words(lowered);
  size_t seen = 0;
  size_t i = 0;
  while (seen < 5 && i < words.size()) {
    while (i < words.size() && words[i] == ' ') ++i;
    if (i == words.size()) break;
    size_t end = words.find(' ', i);
    if (end == std::string::npos) end = words.size();
    const std::string_view word(words.data() + i, end - i);
    if (word == "yes") return 1.0f;
    if (word == "no") return 0.0f;
    ++seen;
    i = end;
  }
  QEL_WARN("qel_inference", "rerank: first tokens contain neither `yes` nor `no`; returning neutral 0.5",
           {"model", std::string(model)}, {"output", std::string(answer)});
  return 0.5f;
}

std::vector<RerankedDocument> rank_documents(std::vector<RerankedDocument> scored, std::optional<uint64_t> top_n) {
  std::stable_sort(scored.begin(), scored.end(), [](const RerankedDocument& a, const RerankedDocument& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.index < b.index;
  });
  // A `top_n` above the count must not reach resize, which would pad the list with blank
  // documents; 0 empties it.
  if (top_n && *top_n <= scored.size()) scored.resize(static_cast<size_t>(*top_n));
  return scored;
}

GenerateParams rerank_params() {
  GenerateParams p;
  p.temperature = 0.0;
  p.top_p = 0.9;
  p.top_k = 0;
  p.max_tokens = 3;
  p.thinking = ThinkingMode::Off;
  p.workload = Workload::Interactive;
  return p;
}

}  // namespace qel::inference
