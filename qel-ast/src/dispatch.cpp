#include "dispatch.hpp"

#include <array>

#include "languages/registry.hpp"

namespace qel::ast {

namespace {

#define QEL_AST_EXTRACTOR_ADDRESS(language, stem) &stem##_extractor,
constexpr const Extractor* kRegistered[] = {QEL_AST_EXTRACTORS(QEL_AST_EXTRACTOR_ADDRESS)};
#undef QEL_AST_EXTRACTOR_ADDRESS

// Registered extractors by language code; null where a language has none.
std::array<const Extractor*, kSourceLanguageCount> by_language() {
  std::array<const Extractor*, kSourceLanguageCount> table{};
  for (const Extractor* e : kRegistered) table[index_of(e->language)] = e;
  return table;
}

}  // namespace

const Extractor* extractor_for(SourceLanguage language) {
  static const std::array<const Extractor*, kSourceLanguageCount> table = by_language();
  const std::size_t i = index_of(language);
  return i < table.size() ? table[i] : nullptr;
}

std::span<const Extractor* const> all_extractors() { return kRegistered; }

ParsedFile dispatch_language_walker(const TSTree* tree, SourceLanguage language,
                                    std::string_view text) {
  ParsedFile file;
  if (index_of(language) >= kSourceLanguageCount) {
    file = rust_extractor.extract(tree, text);
  } else if (const Extractor* extractor = extractor_for(language)) {
    file = extractor->extract(tree, text);
  }
  file.language = language;
  return file;
}

bool dispatch_language_declares(const TSTree* tree, SourceLanguage language,
                                std::string_view text) {
  const Extractor* extractor =
      index_of(language) >= kSourceLanguageCount ? &rust_extractor : extractor_for(language);
  if (extractor == nullptr) return false;
  if (extractor->declares != nullptr) return extractor->declares(tree, text);
  return !extractor->extract(tree, text).symbols.empty();
}

}  // namespace qel::ast
