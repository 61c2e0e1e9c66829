// Pre-tokenizers: cut normalized text into the words the model sees.
#include <fmt/format.h>

#include "backend/tokenizer_internal.hpp"

namespace qel::inference::backend::tok {

namespace {

// The pattern the byte-level pre-tokenizer splits with when asked to.
constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// What becomes of the matched stretches. Splitting "a--b" on "-" gives: Removed a, b; Isolated a,
// -, -, b; MergedWithPrevious a-, -, b; MergedWithNext a, -, -b; Contiguous a, --, b.
enum class Behavior { kRemoved, kIsolated, kMergedWithPrevious, kMergedWithNext, kContiguous };

std::expected<Behavior, std::string> parse_behavior(const json::Value& v, std::string_view where) {
  const auto* s = v.get_string();
  // The behavior has no default, so a Split without one is refused.
  if (!s) return std::unexpected(fmt::format("{}.behavior must be a string", where));
  if (*s == "Removed") return Behavior::kRemoved;
  if (*s == "Isolated") return Behavior::kIsolated;
  if (*s == "MergedWithPrevious") return Behavior::kMergedWithPrevious;
  if (*s == "MergedWithNext") return Behavior::kMergedWithNext;
  if (*s == "Contiguous") return Behavior::kContiguous;
  return std::unexpected(fmt::format("{}.behavior: unsupported split behavior {}", where, json::quote(*s)));
}

// A half-open range of byte offsets. The flag tells how the behavior treats the stretch, which
// with an inverted Split is the opposite of what the pattern matched.
struct Span {
  std::size_t start, end;
  bool match;
};

// Applies a split behavior to the alternating list of matches and gaps that
// covers the text, and hands on the kept stretches.
Status emit_by_behavior(std::string_view text, bool byte_level, std::vector<Span>& spans, Behavior behavior,
                        PieceSink next) {
  // Ranges are collected before any is handed on, because a later span may still extend the last
  // one.
  std::vector<std::pair<std::size_t, std::size_t>> out;
  out.reserve(spans.size());
  switch (behavior) {
    case Behavior::kRemoved:
      for (const auto& s : spans)
        if (!s.match) out.emplace_back(s.start, s.end);
      break;
    case Behavior::kIsolated:
      for (const auto& s : spans) out.emplace_back(s.start, s.end);
      break;
    case Behavior::kMergedWithPrevious: {
      bool prev_match = false;
      for (const auto& s : spans) {
        // A match joins the piece before it only if that piece came from a gap. The second of two
        // adjacent matches therefore starts its own piece.
        if (s.match && !prev_match && !out.empty())
          out.back().second = s.end;
        else
          out.emplace_back(s.start, s.end);
        prev_match = s.match;
      }
      break;
    }
    case Behavior::kMergedWithNext: {
      bool prev_match = false;
      // Walking from the end means the following gap is already in out when its match comes up.
      // The test reads k before lowering it, so the unsigned index runs from size - 1 to 0 without
      // wrapping.
      for (std::size_t k = spans.size(); k-- > 0;) {
        const auto& s = spans[k];
        if (s.match && !prev_match && !out.empty())
          out.back().first = s.start;
        else
          out.emplace_back(s.start, s.end);
        prev_match = s.match;
      }
      // The pieces were gathered back to front, and callers expect text order.
      std::reverse(out.begin(), out.end());
      break;
    }
    case Behavior::kContiguous: {
      bool prev_match = false;
      for (const auto& s : spans) {
        // Neighbours of the same kind become one piece. The check on out keeps the first span from
        // being merged into nothing, since prev_match starts as false.
        if (s.match == prev_match && !out.empty())
          out.back().second = s.end;
        else
          out.emplace_back(s.start, s.end);
        prev_match = s.match;
      }
      break;
    }
  }
  // Empty ranges, such as those from empty matches, are skipped. The first error from next ends
  // the work.
  for (const auto& [b, e] : out)
    if (e > b)
      if (auto st = next(Piece{text.substr(b, e - b), byte_level}); !st) return st;
  return {};
}

// Pre-tokenizers that look at characters need the piece's real text; a
// byte-level piece is spelled out into `storage` first.
std::string_view spelled(Piece p, std::string& storage) {
  // Returns either the piece's own text or a view into storage, so storage must outlive the
  // result.
  if (!p.byte_level) return p.text;
  storage = byte_level_encode(p.text);
  return storage;
}

// Cuts by regex or by literal and leaves the fate of the matches to the behavior. Its pieces are
// flagged as not byte-level because spelled has already done the encoding.
class Split final : public PreTokenizer {
 public:
  Split(std::optional<Regex> re, std::string literal, Behavior behavior, bool invert)
      : re_(std::move(re)), literal_(std::move(literal)), behavior_(behavior), invert_(invert) {}

  // Gives the regex only when it alone describes the split: matches isolated and not inverted. The
  // pointer refers to this object's member and is valid as long as the object is.
  const Regex* isolating_regex() const override {
    return re_ && behavior_ == Behavior::kIsolated && !invert_ ? &*re_ : nullptr;
  }

  Status split(Piece piece, PieceSink next) const override {
    // Pieces passed to next may point into this local, so their text is valid only until split
    // returns.
    std::string storage;
    const std::string_view text = spelled(piece, storage);
    // The common case streams: isolated matches and gaps, in order.
    if (behavior_ == Behavior::kIsolated && re_) {
      // End of the last match. With a pattern for "1" on "a1b", the match [1, 2) sends "a" and "1"
      // and sets prev to 2; the tail "b" follows after the scan. Inversion needs no handling on
      // this path, because isolating keeps matches and gaps alike.
      std::size_t prev = 0;
      auto on_match = [&](std::size_t b, std::size_t e) -> Status {
        if (b > prev)
          if (auto st = next(Piece{text.substr(prev, b - prev), false}); !st) return st;
        if (e > b)
          if (auto st = next(Piece{text.substr(b, e - b), false}); !st) return st;
        prev = e;
        return {};
      };
      if (auto st = re_->find_all(text, on_match); !st) return st;
      if (prev < text.size()) return next(Piece{text.substr(prev), false});
      return {};
    }
    std::vector<Span> spans;
    std::size_t prev = 0;
    auto on_match = [&](std::size_t b, std::size_t e) -> Status {
      // Inverting swaps the two flags, so Removed with invert keeps what the pattern matched and
      // drops the gaps.
      if (b > prev) spans.push_back({prev, b, invert_});
      spans.push_back({b, e, !invert_});
      prev = e;
      return {};
    };
    if (re_) {
      if (auto st = re_->find_all(text, on_match); !st) return st;
    } else if (!literal_.empty()) {
      // on_match moves prev past the literal, and the next search starts there. The literal is not
      // empty here, so each round makes progress. The callback cannot fail, which is why its
      // result is ignored.
      for (std::size_t at = text.find(literal_); at != std::string_view::npos;
           at = text.find(literal_, prev))
        (void)on_match(at, at + literal_.size());
    }
    // Adds the tail after the last match, or one span for the whole text if there was no match.
    if (prev < text.size() || spans.empty()) spans.push_back({prev, text.size(), invert_});
    return emit_by_behavior(text, false, spans, behavior_, next);
  }

 private:
  std::optional<Regex> re_;
  std::string literal_;
  Behavior behavior_;
  bool invert_;
};

class ByteLevel final : public PreTokenizer {
 public:
  ByteLevel(bool add_prefix_space, std::optional<Regex> re) : add_prefix_space_(add_prefix_space), re_(std::move(re)) {}

  // With a prefix space the regex has to run on changed text, so it cannot stand in for split and
  // is not offered.
  const Regex* isolating_regex() const override { return re_ && !add_prefix_space_ ? &*re_ : nullptr; }
  bool marks_byte_level() const override { return !add_prefix_space_; }

  Status split(Piece piece, PieceSink next) const override {
    std::string storage;
    std::string_view text = spelled(piece, storage);
    // Declared outside the block because text may view it for the rest of the function.
    std::string prefixed;
    // Empty text does not start with a space either, so it becomes a single space.
    if (add_prefix_space_ && !text.starts_with(' ')) {
      prefixed.reserve(text.size() + 1);
      prefixed += ' ';
      prefixed += text;
      text = prefixed;
    }
    // Without a regex the whole text is one piece. The true flag marks bytes that are still raw; a
    // later stage that needs characters encodes them through spelled.
    if (!re_) return next(Piece{text, true});
    std::size_t prev = 0;
    // Gaps are sent as well as matches, so the pieces joined together give back the text.
    auto on_match = [&](std::size_t b, std::size_t e) -> Status {
      if (b > prev)
        if (auto st = next(Piece{text.substr(prev, b - prev), true}); !st) return st;
      if (e > b)
        if (auto st = next(Piece{text.substr(b, e - b), true}); !st) return st;
      prev = e;
      return {};
    };
    if (auto st = re_->find_all(text, on_match); !st) return st;
    if (prev < text.size()) return next(Piece{text.substr(prev), true});
    return {};
  }

 private:
  bool add_prefix_space_;
  std::optional<Regex> re_;
};

// Splits on white space, dropping it.
class WhitespaceSplit final : public PreTokenizer {
 public:
  Status split(Piece piece, PieceSink next) const override {
    std::string storage;
    const std::string_view text = spelled(piece, storage);
    // start is the first byte of the current word and i the character being read. In "a  b" the
    // first space sends "a" and sets start to 2, the second finds i == start and sends nothing,
    // and "b" goes out after the loop.
    std::size_t i = 0, start = 0, len;
    while (i < text.size()) {
      if (is_whitespace(utf8_decode(text, i, &len))) {
        if (i > start)
          if (auto st = next(Piece{text.substr(start, i - start), false}); !st) return st;
        // The next word can begin right after this character, whatever its length in bytes.
        start = i + len;
      }
      i += len;
    }
    if (i > start) return next(Piece{text.substr(start, i - start), false});
    return {};
  }
};

// Splits numeric characters from the rest: each one alone, or runs of them.
class Digits final : public PreTokenizer {
 public:
  explicit Digits(bool individual) : individual_(individual) {}
  Status split(Piece piece, PieceSink next) const override {
    std::string storage;
    const std::string_view text = spelled(piece, storage);
    // One span per character first, so that every boundary falls between whole characters.
    std::vector<Span> spans;
    std::size_t i = 0, len;
    while (i < text.size()) {
      const bool digit = is_numeric(utf8_decode(text, i, &len));
      spans.push_back({i, i + len, digit});
      i += len;
    }
    // Merge neighbouring characters of the same kind into spans first; the
    // behavior then isolates digits one by one or keeps their runs.
    std::vector<Span> merged;
    for (const auto& s : spans) {
      // Digits stay apart when individual_ is set; other neighbours of the same kind are joined.
      // "ab12" gives ab, 1, 2 with it and ab, 12 without.
      if (!merged.empty() && merged.back().match == s.match && !(s.match && individual_))
        merged.back().end = s.end;
      else
        merged.push_back(s);
    }
    // The spans are already final, and Isolated passes each one on as it stands.
    return emit_by_behavior(text, false, merged, Behavior::kIsolated, next);
  }

 private:
  bool individual_;
};

// Appends to out instead of returning a stage, so nested sequences flatten into one list in
// reading order. After an error out may hold the stages built so far; make_pre_tokenizers then
// discards it.
Status add_pre_tokenizers(const json::Value& v, std::string_view where,
                          std::vector<std::unique_ptr<PreTokenizer>>& out) {
  // Null is refused here, so a null entry inside a Sequence is an error, although null at the top
  // level is allowed.
  auto type = get_type(v, where);
  if (!type) return std::unexpected(type.error());
  const std::string& t = *type;
  if (t == "Sequence") {
    const auto* list = v["pretokenizers"].get_array();
    if (!list) return std::unexpected(fmt::format("{}.pretokenizers must be an array", where));
    for (std::size_t i = 0; i < list->size(); ++i)
      if (auto st = add_pre_tokenizers((*list)[i], fmt::format("{}.pretokenizers[{}]", where, i), out); !st)
        return st;
    return {};
  }
  if (t == "Split") {
    auto behavior = parse_behavior(v["behavior"], where);
    if (!behavior) return std::unexpected(behavior.error());
    auto invert = get_bool(v, "invert", false, where);
    if (!invert) return std::unexpected(invert.error());
    const json::Value& pat = v["pattern"];
    // The string form is tried first. It leaves the regex empty, which makes Split search for the
    // literal.
    if (const auto* lit = pat["String"].get_string()) {
      out.push_back(std::make_unique<Split>(std::nullopt, *lit, *behavior, *invert));
      return {};
    }
    if (const auto* re = pat["Regex"].get_string()) {
      auto r = Regex::compile(*re);
      if (!r) return std::unexpected(fmt::format("{}.pattern: {}", where, r.error()));
      out.push_back(std::make_unique<Split>(std::move(*r), std::string{}, *behavior, *invert));
      return {};
    }
    return std::unexpected(fmt::format("{}.pattern must hold a \"String\" or a \"Regex\"", where));
  }
  if (t == "ByteLevel") {
    // Both options default to true, so a bare ByteLevel adds the space and splits by the pattern.
    auto prefix = get_bool(v, "add_prefix_space", true, where);
    if (!prefix) return std::unexpected(prefix.error());
    auto use_regex = get_bool(v, "use_regex", true, where);
    if (!use_regex) return std::unexpected(use_regex.error());
    // Stays empty when use_regex is false, and ByteLevel then hands on its text uncut.
    std::optional<Regex> re;
    if (*use_regex) {
      auto r = Regex::compile(kByteLevelPattern);
      if (!r) return std::unexpected(r.error());
      re = std::move(*r);
    }
    out.push_back(std::make_unique<ByteLevel>(*prefix, std::move(re)));
    return {};
  }
  if (t == "WhitespaceSplit") {
    out.push_back(std::make_unique<WhitespaceSplit>());
    return {};
  }
  if (t == "Digits") {
    // By default runs of digits stay together.
    auto individual = get_bool(v, "individual_digits", false, where);
    if (!individual) return std::unexpected(individual.error());
    out.push_back(std::make_unique<Digits>(*individual));
    return {};
  }
  return std::unexpected(fmt::format("unsupported pre-tokenizer type {}", json::quote(t)));
}

}  // namespace

std::expected<std::vector<std::unique_ptr<PreTokenizer>>, std::string> make_pre_tokenizers(
    const json::Value& v, std::string_view where) {
  std::vector<std::unique_ptr<PreTokenizer>> out;
  // Null gives an empty list, not an error.
  if (v.is_null()) return out;
  if (auto st = add_pre_tokenizers(v, where, out); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace qel::inference::backend::tok
