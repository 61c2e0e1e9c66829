/*
 * Turns text into search terms and gives the helpers that widen and weigh them. Prose is cut into
 * lower-cased words; code is cut into pieces, then into identifier words, less the stop words of
 * its language. Both paths append to a plain vector, which sorted_terms sorts and rids of repeats,
 * and the functions returning a TermSet are thin layers over them. Stems serve to match a word
 * against the synonym groups, and the keyword and synonym tables are only read once built.
 */
#include "qel/memgine/terms.hpp"

#include <array>
#include <cmath>
#include <unordered_set>

#include "term_rules.hpp"

namespace qel::memgine {

namespace {

// Words here must be lower case, since expand_synonyms compares them with a lower-cased word. The
// vectors are filled during static initialization, so an initializer in another source file must
// not rely on them.
const std::vector<std::vector<std::string_view>> kSynonymGroups = {
    {"auth", "authenticate", "authorization", "credential", "login", "jwt", "token", "verify"},
    {"db", "database", "sql", "query", "postgres", "sqlite", "mysql"},
    {"err", "error", "exception", "panic", "fail", "failure"},
    {"config", "configuration", "setting", "preference", "option"},
    {"msg", "message", "notification", "alert", "event"},
    {"req", "request", "http", "api", "endpoint", "route"},
    {"resp", "response", "reply", "result", "output"},
    {"mem", "memory", "cache", "buffer", "storage"},
    {"exec", "execute", "run", "invoke", "call", "dispatch"},
    {"parse", "deserialize", "decode", "unmarshal", "extract"},
    {"serial", "serialize", "encode", "marshal", "format"},
    {"nav", "navigate", "redirect", "goto"},
};

constexpr std::string_view kCommonCodeKeywords[] = {"return", "if",   "else", "for",    "while", "true",
                                                    "false",  "new",  "this", "static", "void",  "null",
                                                    "break",  "continue", "try", "catch", "throw"};

// Rows are picked by the numeric value of CodeLanguage, so their order must follow that enum. A
// language added without a row here would get an empty list, not a compile error. Entries must be
// lower case, as words are lower-cased before the lookup.
const std::array<std::vector<std::string_view>, kCodeLanguageCount> kLanguageKeywords = {{
    {"fn", "let", "const", "pub", "mut", "use", "mod", "crate", "super", "struct", "enum", "impl", "trait", "async",
     "await", "where", "type", "match", "ref", "move", "dyn", "unsafe"},
    {"def", "class", "import", "from", "pass", "none", "self", "elif", "except", "finally", "yield", "lambda",
     "nonlocal", "global", "assert", "with", "as", "in", "is", "not", "and", "or"},
    {"function", "const", "let", "var", "export", "default", "async", "await", "typeof", "instanceof", "undefined",
     "require"},
    {"function", "const", "let", "var", "export", "default", "async", "await", "typeof", "instanceof", "undefined",
     "require"},
    {"func", "package", "import", "defer", "go", "chan", "select", "range", "switch", "case", "fallthrough"},
    {"public", "private", "protected", "class", "interface", "extends", "implements", "final", "abstract",
     "synchronized", "volatile", "import", "package", "throws"},
    {"include", "namespace", "using", "template", "typename", "virtual", "override", "const", "auto", "inline",
     "extern", "typedef", "class", "struct", "enum"},
    {"echo", "fi", "do", "done", "then", "esac", "elif", "local", "export", "readonly", "set"},
    {"select", "from", "where", "and", "or", "not", "insert", "into", "update", "set", "delete", "create", "alter",
     "drop", "table", "join", "on", "as", "order", "by", "group", "having", "limit"},
    {"fn", "let", "const", "var", "pub", "mut", "return", "def", "class", "import", "from", "function", "export",
     "default"},
}};

// Per language: the common keywords and the language's own.
const std::unordered_set<std::string_view>& stop_words(CodeLanguage language) {
  // Built on the first call, which the language makes thread-safe. The views point at string
  // literals, so they stay valid for the whole run.
  static const auto sets = [] {
    std::array<std::unordered_set<std::string_view>, kCodeLanguageCount> out;
    for (std::size_t l = 0; l < kCodeLanguageCount; ++l) {
      out[l].insert(std::begin(kCommonCodeKeywords), std::end(kCommonCodeKeywords));
      out[l].insert(kLanguageKeywords[l].begin(), kLanguageKeywords[l].end());
    }
    return out;
  }();
  // The modulo keeps a value outside the enum's range within the array.
  return sets[static_cast<std::size_t>(language) % kCodeLanguageCount];
}

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

bool is_upper(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 0x80 && text::is_uppercase(c)); }
bool is_lower(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 0x80 && text::is_lowercase(c)); }
bool is_alnum(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return text::is_alphanumeric(c);
}

}  // namespace

namespace detail {

// Nothing is filtered by length or stop words, and case changes don't split: "Login-page getUser"
// gives login, page and getuser.
void append_word_terms(std::string_view s, std::vector<std::string>& out) {
  for_each_piece(s, is_word_separator, [&](std::string_view piece) {
    // Pieces hold no white space (it separates), so trimming changes nothing.
    out.push_back(text::to_lower(piece));
  });
}

// Splits at characters that are not alphanumeric and at changes of case: "parseHTTPRequest2" gives
// parse, http and request2. Digits do not start or end a word, so "utf8Name" stays whole as
// utf8name.
void append_identifier_words(std::string_view piece, std::vector<std::string>& out) {
  // Decoded up front so that the loop can look at the characters on both sides; the byte count is
  // an upper bound for the number of characters.
  std::vector<char32_t> cs;
  cs.reserve(piece.size());
  for (char32_t c : text::chars(piece)) cs.push_back(c);
  std::string current;
  const auto emit = [&] {
    if (!current.empty()) {
      out.push_back(text::to_lower(current));
      current.clear();
    }
  };
  for (std::size_t i = 0; i < cs.size(); ++i) {
    const char32_t c = cs[i];
    if (!is_alnum(c)) {
      emit();
      continue;
    }
    if (i > 0 && is_upper(c)) {
      const char32_t prev = cs[i - 1];
      const bool next_lower = i + 1 < cs.size() && is_lower(cs[i + 1]);
      // An upper-case letter starts a word after a lower-case one, or as the last of a run of
      // capitals when a lower-case letter follows: in "HTTPRequest" the cut falls before R, not
      // before each capital.
      if (is_lower(prev) || (is_upper(prev) && next_lower)) emit();
    }
    text::append_utf8(current, c);
  }
  // The last word has no boundary after it, so it must be flushed here.
  emit();
}

// Stop words are checked per identifier word, not per piece, so "returnValue" leaves only value.
// The minimum length of 2 counts UTF-8 bytes: a lone ASCII letter is dropped, a lone accented one
// is kept.
void append_code_terms(std::string_view s, CodeLanguage language, std::vector<std::string>& out) {
  const auto& stops = stop_words(language);
  std::vector<std::string> words;
  for_each_piece(s, is_code_separator, [&](std::string_view piece) {
    // The vector is reused between pieces; without clearing, words of earlier pieces would be
    // handled again.
    words.clear();
    append_identifier_words(piece, words);
    for (auto& w : words) {
      if (w.size() >= 2 && !stops.contains(w)) out.push_back(std::move(w));
    }
  });
}

std::vector<std::string> sorted_terms(std::string_view s, ContentType content_type) {
  std::vector<std::string> out;
  if (content_type.is_code()) {
    append_code_terms(s, content_type.language, out);
  } else {
    append_word_terms(s, out);
  }
  sort_unique(out);
  return out;
}

}  // namespace detail

TermSet tokenize_words(std::string_view s) {
  std::vector<std::string> v;
  detail::append_word_terms(s, v);
  return TermSet(std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
}

// Keeps case, order and repeats, and does not split identifiers: "getUser(id)" gives getUser and
// id.
std::vector<std::string> tokenize_code(std::string_view s) {
  std::vector<std::string> out;
  detail::for_each_piece(s, detail::is_code_separator, [&](std::string_view piece) { out.emplace_back(piece); });
  return out;
}

std::vector<std::string> split_identifier_words(std::string_view piece) {
  std::vector<std::string> out;
  detail::append_identifier_words(piece, out);
  return out;
}

TermSet extract_terms(std::string_view s, ContentType content_type) {
  auto v = detail::sorted_terms(s, content_type);
  return TermSet(std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
}

// Removes at most one suffix, trying longer ones first. Each length check leaves at least three
// bytes: "ation" needs 8, four-letter suffixes 7, and so on down to a plain "s", which needs 4. So
// "authentication" becomes authentic, "runs" becomes run, and "class" keeps its double s.
std::string stem_word(std::string_view word) {
  std::string w = text::to_lower(word);
  const std::size_t n = w.size();
  if (n <= 3) return w;
  const auto strip = [&](std::string_view suffix) {
    w.resize(n - suffix.size());
    return w;
  };
  if (n >= 8 && ends_with(w, "ation")) return strip("ation");
  if (n >= 7) {
    for (std::string_view s : {"tion", "ment", "ness", "able", "ible", "ence", "ance"}) {
      if (ends_with(w, s)) return strip(s);
    }
  }
  if (n >= 6) {
    for (std::string_view s : {"ing", "ful", "ous", "ive", "ize", "ise", "ify", "ate"}) {
      if (ends_with(w, s)) return strip(s);
    }
  }
  if (n >= 5) {
    for (std::string_view s : {"ed", "er", "ly", "al", "es"}) {
      if (ends_with(w, s)) return strip(s);
    }
  }
  if (ends_with(w, "s") && !ends_with(w, "ss")) return strip("s");
  return w;
}

// Returns every word of each group in which some word equals the given one or shares its stem, so
// "tokens" brings in the whole group of "token". A word that fits no group gives an empty set, not
// a set holding the word itself.
TermSet expand_synonyms(std::string_view word) {
  // The stems of the group words, computed once.
  static const auto group_stems = [] {
    std::vector<std::vector<std::string>> out;
    for (const auto& g : kSynonymGroups) {
      // Stems are stored in the order of the words, because the loop below reads both tables with
      // the same indices.
      auto& stems = out.emplace_back();
      for (auto w : g) stems.push_back(stem_word(w));
    }
    return out;
  }();
  const std::string w = text::to_lower(word);
  const std::string stem = stem_word(w);
  TermSet out;
  for (std::size_t g = 0; g < kSynonymGroups.size(); ++g) {
    bool match = false;
    for (std::size_t i = 0; i < kSynonymGroups[g].size() && !match; ++i) {
      match = kSynonymGroups[g][i] == w || group_stems[g][i] == stem;
    }
    if (match) {
      for (auto x : kSynonymGroups[g]) out.emplace(x);
    }
  }
  return out;
}

// Natural log of n / (count + 1), never below 0.1, so that very common terms still carry some
// weight. With n = 100, a count of 9 gives ln 10, about 2.3, and a count of 99 gives 0, raised to
// 0.1. The added 1 avoids dividing by zero.
std::unordered_map<std::string, float> compute_idf(const std::unordered_map<std::string, std::uint64_t>& df,
                                                   std::size_t n) {
  std::unordered_map<std::string, float> out;
  out.reserve(df.size());
  for (const auto& [term, count] : df) {
    const float v = std::log(static_cast<float>(n) / (static_cast<float>(count) + 1.0f));
    out.emplace(term, std::max(v, 0.1f));
  }
  return out;
}

// The spans returned by these three functions view the static tables, so callers need not keep a
// copy.
std::span<const std::vector<std::string_view>> synonym_groups() { return kSynonymGroups; }
std::span<const std::string_view> common_code_keywords() { return kCommonCodeKeywords; }
std::span<const std::string_view> language_keywords(CodeLanguage language) {
  // Gives only the language's own row; the common keywords that stop_words adds come from
  // common_code_keywords.
  const auto& v = kLanguageKeywords[static_cast<std::size_t>(language) % kCodeLanguageCount];
  return {v.data(), v.size()};
}

}  // namespace qel::memgine
