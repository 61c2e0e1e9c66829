// Every node kind and field name an extractor relies on exists in the grammar it
// is linked with; a grammar update that renames one fails here instead of making
// the extractor quietly find nothing.
#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <set>
#include <string>

#include "languages/registry.hpp"
#include "qel/ast/grammar.hpp"

namespace qel::ast {
namespace {

bool grammar_has_kind(const TSLanguage* grammar, std::string_view kind) {
  const auto length = static_cast<uint32_t>(kind.size());
  return ts_language_symbol_for_name(grammar, kind.data(), length, true) != 0 ||
         ts_language_symbol_for_name(grammar, kind.data(), length, false) != 0;
}

bool grammar_has_field(const TSLanguage* grammar, std::string_view field) {
  return ts_language_field_id_for_name(grammar, field.data(), static_cast<uint32_t>(field.size())) != 0;
}

TEST(Vocabulary, EveryKindAndFieldExistsInTheLinkedGrammar) {
  ASSERT_FALSE(all_extractors().empty());
  for (const Extractor* extractor : all_extractors()) {
    const auto code = static_cast<int>(extractor->language);
    SCOPED_TRACE("language " + std::to_string(code));
    const TSLanguage* grammar = grammar_for(extractor->language);
    ASSERT_NE(grammar, nullptr);
    EXPECT_FALSE(extractor->kinds.empty());
    for (std::string_view kind : extractor->kinds) {
      EXPECT_TRUE(grammar_has_kind(grammar, kind)) << "node kind \"" << kind << "\"";
    }
    for (std::string_view field : extractor->fields) {
      EXPECT_TRUE(grammar_has_field(grammar, field)) << "field \"" << field << "\"";
    }
  }
}

TEST(Vocabulary, LookupFindsNoMisspelledNames) {
  // Guards the check above against passing vacuously.
  const TSLanguage* rust = grammar_for(SourceLanguage::Rust);
  EXPECT_TRUE(grammar_has_kind(rust, "function_item"));
  EXPECT_FALSE(grammar_has_kind(rust, "function_itme"));
  EXPECT_TRUE(grammar_has_field(rust, "body"));
  EXPECT_FALSE(grammar_has_field(rust, "bodies"));
}

TEST(Registry, EachLanguageHasAtMostOneExtractorAndLooksItUp) {
  std::set<SourceLanguage> seen;
  for (const Extractor* extractor : all_extractors()) {
    EXPECT_TRUE(seen.insert(extractor->language).second);
    EXPECT_EQ(extractor_for(extractor->language), extractor);
  }
  EXPECT_EQ(extractor_for(static_cast<SourceLanguage>(kSourceLanguageCount)), nullptr);
}

}  // namespace
}  // namespace qel::ast
