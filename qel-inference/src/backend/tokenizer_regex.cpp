// Oniguruma patterns for pre-tokenizers and normalizers. Tokenizer files
// write their patterns for Oniguruma (look-ahead, \p{...} classes), so no
// other engine is used.
#include <oniguruma.h>

#include <fmt/format.h>

#include "backend/tokenizer_internal.hpp"

namespace qel::inference::backend::tok {

// Compiles tokenizer patterns and reports their matches in a text as byte offsets. Regex::compile
// comes first: it sets up Oniguruma, builds the regex that this handle owns and frees, and notes
// whether a hand-written scanner covers the same pattern. find_all then passes matches in order to
// a callback, from that scanner or from repeated searches, and stops at the first error the
// callback returns.
struct Regex::Handle {
  regex_t* re = nullptr;
  ~Handle() {
    if (re) onig_free(re);
  }
};

namespace {

std::string onig_message(int code, OnigErrorInfo* info) {
  UChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
  const int n = info ? onig_error_code_to_str(buf, code, info) : onig_error_code_to_str(buf, code);
  return std::string(reinterpret_cast<const char*>(buf), n > 0 ? static_cast<std::size_t>(n) : 0);
}

void init_once() {
  static const bool done = [] {
    OnigEncoding enc[] = {ONIG_ENCODING_UTF8};
    onig_initialize(enc, 1);
    return true;
  }();
  (void)done;
}

// One match region per thread, reused across searches.
struct ThreadRegion {
  OnigRegion* region = onig_region_new();
  ~ThreadRegion() { onig_region_free(region, 1); }
};

}  // namespace

std::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
  init_once();
  auto h = std::make_shared<Handle>();
  OnigErrorInfo info{};
  const auto* p = reinterpret_cast<const UChar*>(pattern.data());
  const int rc = onig_new(&h->re, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                          ONIG_SYNTAX_DEFAULT, &info);
  if (rc != ONIG_NORMAL) {
    // Cleared so that ~Handle does not pass a regex that failed to compile to onig_free.
    h->re = nullptr;
    return std::unexpected(fmt::format("invalid pattern {}: {}", json::quote(pattern), onig_message(rc, &info)));
  }
  Regex r;
  r.re_ = std::move(h);
  // The scanner is picked by the exact pattern text; the compiled regex is kept either way, since
  // search still runs on it.
  r.scan_ = PatternScanner::kind_of(pattern);
  if (r.scan_ != PatternScanner::Kind::kNone) PatternScanner::warm_up();
  return r;
}

std::expected<std::optional<std::pair<std::size_t, std::size_t>>, std::string> Regex::search(
    std::string_view text, std::size_t from) const {
  thread_local ThreadRegion tr;
  const auto* s = reinterpret_cast<const UChar*>(text.data());
  const UChar* end = s + text.size();
  onig_region_clear(tr.region);
  // The subject begins at s, not s + from, so look-behind still sees the earlier text and the
  // offsets count from the start of text.
  const int rc = onig_search(re_->re, s, end, s + from, end, tr.region, ONIG_OPTION_NONE);
  // ONIG_MISMATCH is itself negative, so it has to be tested before the general error check.
  if (rc == ONIG_MISMATCH) return std::nullopt;
  if (rc < 0) return std::unexpected(fmt::format("pattern search failed: {}", onig_message(rc, nullptr)));
  return std::pair<std::size_t, std::size_t>{static_cast<std::size_t>(tr.region->beg[0]),
                                             static_cast<std::size_t>(tr.region->end[0])};
}

Status Regex::find_all(std::string_view text, FunctionRef<Status(std::size_t, std::size_t)> on_match) const {
  if (scan_ != PatternScanner::Kind::kNone) return PatternScanner::find_all(scan_, text, on_match);
  return find_all_onig(text, on_match);
}

Status Regex::find_all_onig(std::string_view text, FunctionRef<Status(std::size_t, std::size_t)> on_match) const {
  std::size_t from = 0;
  std::optional<std::size_t> last_end;
  while (from <= text.size()) {
    auto m = search(text, from);
    if (!m) return std::unexpected(m.error());
    if (!*m) break;
    const auto [s, e] = **m;
    // With a* on "ba", (0,0) is reported, then found again and skipped by stepping to 1; (1,2) is
    // reported, and the empty match at 2 ends the loop.
    if (s == e && last_end == e) {
      // An empty match right where the previous match ended: step one
      // character on and look again.
      if (from >= text.size()) break;
      from += utf8_len(static_cast<unsigned char>(text[from]));
      continue;
    }
    from = e;
    last_end = e;
    if (auto st = on_match(s, e); !st) return st;
  }
  return {};
}

}  // namespace qel::inference::backend::tok
