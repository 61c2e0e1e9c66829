#include "qel/inference/classify.hpp"

#include <algorithm>
#include <cmath>

#include "qel/ast/parse_source.hpp"
#include "qel/base/text.hpp"

namespace qel::inference {

namespace {

constexpr std::string_view kCodeMarkers[] = {"```",     "fn ",   "def ",     "class ", "import ",
                                             "require(", "async fn", "pub fn", "function ", "const ",
                                             "let ",     "var ",  "#include", "package ", "impl "};
constexpr std::string_view kCodeKeywords[] = {"fix", "repair", "debug", "refactor", "broken", "failing", "error", "bug"};
constexpr std::string_view kComplexKeywords[] = {
    "analyze", "compare", "explain why", "step by step", "think through", "evaluate", "trade-off",
    "tradeoff", "pros and cons", "architecture", "design", "strategy", "optimize", "comprehensive"};
constexpr std::string_view kSimplePhrases[] = {"what is", "who is",  "when did",       "where is", "how many",
                                               "yes or no", "true or false", "name the", "list the", "define "};
constexpr std::string_view kSeveralPhrases[] = {
    "multiple edits", "several changes", "three changes", "two changes", "all of the following", "each of these",
    "do both",        "do all",          "and also",      "additionally", "as well as",          "then also"};
constexpr std::string_view kBullets[] = {"- add ", "- update ", "- change ", "- remove ",
                                         "- fix ", "- edit ",   "- implement ", "- create "};

template <size_t N>
bool contains_any(std::string_view s, const std::string_view (&needles)[N]) {
  for (auto n : needles) {
    if (s.find(n) != std::string_view::npos) return true;
  }
  return false;
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); }

size_t count_occurrences(std::string_view s, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = s.find(needle); pos != std::string_view::npos; pos = s.find(needle, pos + needle.size())) ++n;
  return n;
}

}  // namespace

std::string lower_prompt(std::string_view prompt) {
  if (is_ascii(prompt)) return text::to_ascii_lower(prompt);
  return text::to_lower(prompt);
}

uint64_t estimate_tokens(std::string_view prompt) {
  uint64_t words = 0;
  if (is_ascii(prompt)) {
    bool in_word = false;
    for (unsigned char c : prompt) {
      bool space = ascii_space(c);
      if (!space && !in_word) ++words;
      in_word = !space;
    }
  } else {
    words = text::split_whitespace(prompt).size();
  }
  double est = static_cast<double>(words) * 1.3;
  if (est >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(est);
}

std::vector<std::string_view> fenced_blocks(std::string_view prompt) {
  std::vector<std::string_view> blocks;
  size_t pos = 0;
  for (;;) {
    size_t open = prompt.find("```", pos);
    if (open == std::string_view::npos) break;
    size_t start = open + 3;
    size_t nl = prompt.find('\n', start);
    if (nl != std::string_view::npos) start = nl + 1;
    size_t close = prompt.find("```", start);
    if (close == std::string_view::npos) break;
    blocks.push_back(prompt.substr(start, close - start));
    pos = close + 3;
  }
  return blocks;
}

bool detect_code(std::string_view prompt) {
  auto blocks = fenced_blocks(prompt);
  if (blocks.empty()) return contains_any(prompt, kCodeMarkers);
  static constexpr ast::SourceLanguage langs[] = {ast::SourceLanguage::Rust, ast::SourceLanguage::Python,
                                                  ast::SourceLanguage::TypeScript, ast::SourceLanguage::JavaScript,
                                                  ast::SourceLanguage::Go};
  for (auto block : blocks) {
    std::string_view code = text::trim(block);
    if (code.empty()) continue;
    for (auto lang : langs) {
      auto parsed = ast::parse_source(code, lang);
      if (parsed && !parsed->symbols.empty()) return true;
    }
  }
  return false;
}

TaskComplexity classify_complexity(std::string_view prompt) {
  const std::string lowered = lower_prompt(prompt);
  const uint64_t estimate = estimate_tokens(prompt);
  if (contains_any(lowered, kCodeKeywords) || detect_code(prompt)) return TaskComplexity::Code;
  if (estimate > 500 || contains_any(lowered, kComplexKeywords)) return TaskComplexity::Complex;
  if (!contains_any(lowered, kSimplePhrases) && estimate >= 30) return TaskComplexity::Medium;
  return TaskComplexity::Simple;
}

std::vector<ModelCapability> required_capabilities(TaskComplexity c) {
  switch (c) {
    case TaskComplexity::Code: return {ModelCapability::Code};
    case TaskComplexity::Complex: return {ModelCapability::Reasoning};
    default: return {ModelCapability::Generate};
  }
}

bool asks_for_several_actions(std::string_view lowered) {
  int numbered = 0;
  for (char d = '1'; d <= '5'; ++d) {
    const char a[3] = {d, ')', ' '};
    const char b[3] = {d, '.', ' '};
    if (lowered.find(std::string_view(a, 3)) != std::string_view::npos ||
        lowered.find(std::string_view(b, 3)) != std::string_view::npos) {
      ++numbered;
    }
  }
  if (numbered >= 2) return true;
  if (contains_any(lowered, kSeveralPhrases)) return true;
  size_t bullets = 0;
  for (auto b : kBullets) bullets += count_occurrences(lowered, b);
  return bullets >= 2;
}

}  // namespace qel::inference
