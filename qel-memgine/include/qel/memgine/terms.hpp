#pragma once
// Turning text into search terms: the two tokenizers, identifier splitting,
// term extraction by content type, the suffix stemmer, synonym groups and
// inverse document frequencies. White space, letter case and alphanumerics
// follow Unicode (ICU). Pure functions; they never fail.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qel/memgine/node.hpp"

namespace qel::memgine {

using TermSet = std::unordered_set<std::string>;

// The words of a query or of prose: split at Unicode white space and at
// , - . / : _ ; each piece lower-cased (full Unicode mapping); no empty pieces.
TermSet tokenize_words(std::string_view text);

// The pieces of a code text in order, case unchanged: split at Unicode white
// space and at ! " # & ' ( ) * + , - . / : ; < = > [ ] _ { | }.
std::vector<std::string> tokenize_code(std::string_view text);

// One code piece in lower-cased sub-words: camelCase -> camel, case;
// XMLParser -> xml, parser; characters that are not alphanumeric separate.
std::vector<std::string> split_identifier_words(std::string_view piece);

// The terms of a node text: tokenize_words for prose and structured data; for
// code, the identifier words of at least 2 bytes that are not keywords of the
// language (or common to all languages).
TermSet extract_terms(std::string_view text, ContentType content_type);

// Lower-cases, then strips the first matching suffix whose length rule holds
// (information -> inform, running -> runn, tests -> test); words of up to 3
// bytes stay as they are.
std::string stem_word(std::string_view word);

// Every word of every synonym group that holds the word or a word of the same
// stem; empty for a word in no group.
TermSet expand_synonyms(std::string_view word);

// idf(t) = max(ln(n / (df(t) + 1)), 0.1).
std::unordered_map<std::string, float> compute_idf(const std::unordered_map<std::string, std::uint64_t>& df,
                                                   std::size_t n);

// The fixed tables.
std::span<const std::vector<std::string_view>> synonym_groups();            // 12 groups
std::span<const std::string_view> common_code_keywords();                   // 17 words
std::span<const std::string_view> language_keywords(CodeLanguage language);

}  // namespace qel::memgine
