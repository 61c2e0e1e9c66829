#include "qel/memgine/code_detect.hpp"

#include <array>
#include <vector>

#include "qel/base/text.hpp"

namespace qel::memgine {

namespace {

const std::array<std::vector<std::string_view>, kCodeLanguageCount> kMarkers = {{
    {"fn ", "pub fn", "impl ", "trait ", "mod ", "#[", "let mut ", "::"},
    {"def ", "async def", "elif ", "self.", "import ", "__init__", "None", "True", "False"},
    {"function ", "const ", "let ", "var ", "=> ", "===", "!==", "require(", "console."},
    {"interface ", ": string", ": number", ": boolean", "readonly ", "as const"},
    {"func ", "package ", "go func", ":= ", "fmt."},
    {"public class", "private ", "protected ", "System.out", "@Override"},
    {"#include", "std::", "cout", "nullptr", "template<"},
    {"#!/bin", "echo ", "fi\n", "done\n", "esac", "$(", "export "},
    {"SELECT ", "INSERT ", "UPDATE ", "DELETE ", "CREATE TABLE", "ALTER TABLE", "JOIN "},
    {},
}};

constexpr std::string_view kStrong[] = {"fn ", "def ", "impl ", "struct ", "enum ", "=>", "->"};
constexpr std::string_view kWeak[] = {"function ", "class ", "import ", "from ", "const ",
                                      "let ",      "var ",   "export ", "pub ",  "use "};

template <class List>
std::size_t count_present(std::string_view text, const List& markers) {
  std::size_t n = 0;
  for (std::string_view m : markers) n += text.find(m) != std::string_view::npos ? 1 : 0;
  return n;
}

// A line that reads "key = value" or "key: value" with a short key without blanks.
bool is_key_line(std::string_view line) {
  line = text::trim(line);
  if (line.empty() || line.starts_with('#') || line.starts_with("//")) return false;
  std::size_t p = line.find(" = ");
  if (p == std::string_view::npos) p = line.find(": ");
  if (p == std::string_view::npos) return false;
  return p < 30 && line.substr(0, p).find(' ') == std::string_view::npos;
}

bool looks_structured(std::string_view t) {
  if (!t.empty() && (t.front() == '{' || t.front() == '[') && (t.back() == '}' || t.back() == ']')) return true;
  if (t.size() >= 3 && t.starts_with("---")) return true;
  std::size_t lines = 0;
  std::size_t keys = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = t.find('\n', start);
    const auto line = t.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    ++lines;
    keys += is_key_line(line) ? 1 : 0;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines >= 2 && static_cast<float>(keys) / static_cast<float>(lines) > 0.6f;
}

}  // namespace

ContentType detect_code_language(std::string_view text) {
  if (looks_structured(text::trim(text))) return ContentType::structured_data();

  std::size_t best_score = 0;
  auto best = CodeLanguage::Rust;
  for (std::size_t l = 0; l + 1 < kCodeLanguageCount; ++l) {
    const std::size_t score = count_present(text, kMarkers[l]);
    // On equal scores the later language wins.
    if (score >= best_score) {
      best_score = score;
      best = static_cast<CodeLanguage>(l);
    }
  }
  if (best_score >= 2) return ContentType::code(best);

  const std::size_t strong = count_present(text, kStrong);
  const std::size_t weak = count_present(text, kWeak);
  const auto has = [&](char c) { return text.find(c) != std::string_view::npos; };
  const std::size_t structure = (has('{') && has('}') ? 1 : 0) + (has('(') && has(';') ? 1 : 0);
  const bool code_like = strong >= 2 || (strong == 1 && (weak > 0 || structure > 0)) ||
                         (structure > 0 && (weak >= 2 || strong + weak >= 3));
  if (!code_like) return ContentType::natural_language();
  return ContentType::code(best_score == 1 ? best : CodeLanguage::Other);
}

std::span<const std::string_view> language_markers(CodeLanguage language) {
  const auto& v = kMarkers[static_cast<std::size_t>(language) % kCodeLanguageCount];
  return {v.data(), v.size()};
}
std::span<const std::string_view> strong_code_markers() { return kStrong; }
std::span<const std::string_view> weak_code_markers() { return kWeak; }

}  // namespace qel::memgine
