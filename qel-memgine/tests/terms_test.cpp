#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "qel/memgine/terms.hpp"

namespace qel::memgine {
namespace {

std::vector<std::string> sorted(const TermSet& s) {
  std::vector<std::string> v(s.begin(), s.end());
  std::sort(v.begin(), v.end());
  return v;
}

struct WordsCase {
  const char* name;
  std::string text;
  std::vector<std::string> words;  // sorted
};

TEST(TokenizeWords, Table) {
  const WordsCase cases[] = {
      {"plain", "Hello World", {"hello", "world"}},
      {"six_separators", "a,b-c.d/e:f_g", {"a", "b", "c", "d", "e", "f", "g"}},
      {"only_separators", ", - . /", {}},
      {"repeats_collapse", "Go go GO", {"go"}},
      {"unicode_space_splits", "alpha\u00a0beta\u3000gamma", {"alpha", "beta", "gamma"}},
      {"full_unicode_lowercase", "\u00c9COLE \u0130stanbul", {"i\u0307stanbul", "\u00e9cole"}},
      {"other_punctuation_stays", "foo;bar (baz)", {"(baz)", "foo;bar"}},
      {"final_sigma_in_word", "\u039f\u0394\u039f\u03a3", {"\u03bf\u03b4\u03bf\u03c2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted(tokenize_words(c.text)), c.words) << c.name;
}

TEST(TokenizeCode, SplitsAtCodePunctuationAndKeepsCase) {
  EXPECT_EQ(tokenize_code("fn parseConfig(path: &str) -> Result<Config>"),
            (std::vector<std::string>{"fn", "parseConfig", "path", "str", "Result", "Config"}));
  // $ % ? @ \ ^ ` ~ do not split.
  EXPECT_EQ(tokenize_code("$var %x a?b @dec a\\b ^c `q` ~d"),
            (std::vector<std::string>{"$var", "%x", "a?b", "@dec", "a\\b", "^c", "`q`", "~d"}));
  EXPECT_EQ(tokenize_code("a_b.c"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(SplitIdentifierWords, Table) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"camelCase", {"camel", "case"}},
      {"XMLParser", {"xml", "parser"}},
      {"parseHTTPResponse", {"parse", "http", "response"}},
      {"snake", {"snake"}},
      {"ABC", {"abc"}},
      {"v2Config", {"v2config"}},  // digits never split
      {"utf8Decoder", {"utf8decoder"}},
      {"$value", {"value"}},
      {"a@b", {"a", "b"}},
      {"\u00dcberGr\u00f6\u00dfe", {"\u00fcber", "gr\u00f6\u00dfe"}},
      {"", {}},
  };
  for (const auto& [piece, words] : cases) EXPECT_EQ(split_identifier_words(piece), words) << piece;
}

TEST(ExtractTerms, ProseKeepsEveryWord) {
  EXPECT_EQ(sorted(extract_terms("a the of config", ContentType::natural_language())),
            (std::vector<std::string>{"a", "config", "of", "the"}));
  EXPECT_EQ(sorted(extract_terms("key: value", ContentType::structured_data())),
            (std::vector<std::string>{"key", "value"}));
}

TEST(ExtractTerms, CodeDropsKeywordsAndShortWords) {
  // Rust keywords (fn, let, mut) and common ones (return) go; "x" is too short.
  EXPECT_EQ(sorted(extract_terms("fn load_config() { let mut x = readFile(); return x; }",
                                 ContentType::code(CodeLanguage::Rust))),
            (std::vector<std::string>{"config", "file", "load", "read"}));
  // "def" and "self" are Python keywords, not Rust ones.
  EXPECT_EQ(sorted(extract_terms("def run(self)", ContentType::code(CodeLanguage::Python))),
            (std::vector<std::string>{"run"}));
  EXPECT_EQ(sorted(extract_terms("def run(self)", ContentType::code(CodeLanguage::Rust))),
            (std::vector<std::string>{"def", "run", "self"}));
}

TEST(StemWord, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"information", "inform"}, {"nation", "nation"}, {"running", "runn"},   {"class", "class"},
      {"tests", "test"},         {"Parsing", "pars"},  {"cat", "cat"},        {"bus", "bus"},
      {"statement", "state"},    {"happiness", "happi"}, {"readable", "read"}, {"hopeful", "hope"},
      {"quickly", "quick"},      {"boxes", "box"},     {"walked", "walk"},    {"authentication", "authentic"},
      {"config", "config"},      {"configuration", "configur"}, {"ations", "ation"}, {"glass", "glass"},
  };
  for (const auto& [word, stem] : cases) EXPECT_EQ(stem_word(word), stem) << word;
}

TEST(ExpandSynonyms, GroupsByWordOrStem) {
  EXPECT_EQ(sorted(expand_synonyms("Config")),
            (std::vector<std::string>{"config", "configuration", "option", "preference", "setting"}));
  // "options" shares the stem of "option".
  EXPECT_TRUE(expand_synonyms("options").contains("configuration"));
  // "settings" stems to "setting", "setting" to "sett": no match.
  EXPECT_TRUE(expand_synonyms("settings").empty());
  EXPECT_TRUE(expand_synonyms("banana").empty());
  // "sql" sits in group 2 only.
  EXPECT_EQ(expand_synonyms("sql").size(), 7u);
}

TEST(ComputeIdf, LogWithFloor) {
  const auto idf = compute_idf({{"rare", 1}, {"common", 10}}, 10);
  EXPECT_NEAR(idf.at("rare"), std::log(5.0), 1e-6);
  EXPECT_FLOAT_EQ(idf.at("common"), 0.1f);
}

}  // namespace
}  // namespace qel::memgine
