// Normalizers: Unicode normal forms and case folding through ICU, and the
// small text rewrites (prepend, replace, strip) that tokenizer files chain.
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>

#include <fmt/format.h>

#include "backend/tokenizer_internal.hpp"

namespace qel::inference::backend::tok {

namespace {

// An empty string counts as ASCII. The loop variable has to be unsigned: where plain char is
// signed, bytes from 0x80 up would be negative and the test would miss them.
bool all_ascii(std::string_view s) noexcept {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

class UnicodeForm final : public Normalizer {
 public:
  // Borrows the ICU instance found by icu_form and never frees it.
  explicit UnicodeForm(const icu::Normalizer2* n) : n_(n) {}
  Status normalize(std::string& s) const override {
    // ASCII text is in every normal form.
    if (all_ascii(s)) return {};
    UErrorCode status = U_ZERO_ERROR;
    // Text already in the form is left as it is, with no output buffer built. An error from this
    // check is not reported; control falls through to the full normalization, which reports its
    // own.
    if (n_->isNormalizedUTF8(s, status) && U_SUCCESS(status)) return {};
    // ICU calls return at once when handed a status that already holds a failure, so an error from
    // the check above must be cleared first.
    status = U_ZERO_ERROR;
    std::string out;
    // Leaves an eighth of slack for text that grows, so 800 bytes reserve 900. Longer output still
    // fits, at the cost of a reallocation.
    out.reserve(s.size() + s.size() / 8);
    icu::StringByteSink<std::string> sink(&out);
    n_->normalizeUTF8(0, s, sink, nullptr, status);
    if (U_FAILURE(status)) return std::unexpected(fmt::format("normalization failed: {}", u_errorName(status)));
    // The result replaces s only after success, so a failed call leaves the text unchanged.
    s = std::move(out);
    return {};
  }

 private:
  const icu::Normalizer2* n_;  // owned by ICU, lives for the process
};

class Lowercase final : public Normalizer {
 public:
  Status normalize(std::string& s) const override {
    // ASCII letters keep their length, so they are changed in place: 'Q' is 81, and 81 - 65 + 97 =
    // 113, which is 'q'.
    if (all_ascii(s)) {
      for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return {};
    }
    UErrorCode status = U_ZERO_ERROR;
    // Lowercasing can change the byte length, so it needs a separate buffer. The Kelvin sign takes
    // three bytes and becomes the one-byte 'k'.
    std::string out;
    out.reserve(s.size());
    icu::StringByteSink<std::string> sink(&out);
    icu::CaseMap::utf8ToLower("", 0, s, sink, nullptr, status);
    if (U_FAILURE(status)) return std::unexpected(fmt::format("lowercasing failed: {}", u_errorName(status)));
    s = std::move(out);
    return {};
  }
};

class Prepend final : public Normalizer {
 public:
  explicit Prepend(std::string p) : p_(std::move(p)) {}
  Status normalize(std::string& s) const override {
    // Empty text stays empty rather than turning into the prefix alone.
    if (!s.empty()) s.insert(0, p_);
    return {};
  }

 private:
  std::string p_;
};

class Strip final : public Normalizer {
 public:
  Strip(bool left, bool right) : left_(left), right_(right) {}
  Status normalize(std::string& s) const override {
    // The kept text is the byte range [b, e), and len receives the size of the character just
    // decoded, so both ends move by whole characters. For "  hi " b goes to 2 and e from 5 to 4,
    // which leaves "hi". Text that is all white space ends with b == e and becomes empty.
    std::size_t b = 0, e = s.size(), len;
    if (left_)
      while (b < e && is_whitespace(utf8_decode(s, b, &len))) b += len;
    if (right_)
      while (e > b && is_whitespace(utf8_decode_before(s, e, &len))) e -= len;
    s = s.substr(b, e - b);
    return {};
  }

 private:
  bool left_, right_;
};

// Works by regex when re_ is set and by literal_ otherwise. The content goes in as plain text;
// group references in it are not expanded.
class Replace final : public Normalizer {
 public:
  Replace(std::optional<Regex> re, std::string literal, std::string content)
      : re_(std::move(re)), literal_(std::move(literal)), content_(std::move(content)) {}
  Status normalize(std::string& s) const override {
    std::string out;
    // End of the input already copied or replaced. Each match appends the gap since last, then the
    // content.
    std::size_t last = 0;
    if (re_) {
      // The offsets refer to s, so s must not change until the scan is over.
      auto on_match = [&](std::size_t b, std::size_t e) -> Status {
        out.append(s, last, b - last);
        out += content_;
        last = e;
        return {};
      };
      if (auto st = re_->find_all(s, on_match); !st) return st;
    } else {
      // An empty literal would be found again at the same place without moving last, and the loop
      // below would not end.
      if (literal_.empty()) return {};
      // The search resumes after the previous match, so matches do not overlap: replacing "aa" by
      // "b" in "aaa" gives "ba".
      for (std::size_t at = s.find(literal_); at != std::string::npos; at = s.find(literal_, last)) {
        out.append(s, last, at - last);
        out += content_;
        last = at + literal_.size();
      }
    }
    // Nothing was consumed and nothing was written, so s is already the result.
    if (last == 0 && out.empty()) return {};
    out.append(s, last);
    s = std::move(out);
    return {};
  }

 private:
  std::optional<Regex> re_;
  std::string literal_;
  std::string content_;
};

class Chain final : public Normalizer {
 public:
  explicit Chain(std::vector<std::unique_ptr<Normalizer>> parts) : parts_(std::move(parts)) {}
  Status normalize(std::string& s) const override {
    // Each part sees the output of the one before, so order matters. The first failure ends the
    // chain, and changes made by earlier parts stay in s.
    for (const auto& p : parts_)
      if (auto st = p->normalize(s); !st) return st;
    return {};
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> parts_;
};

// At most one branch runs, so they can share one status. A name outside the four leaves n null and
// ends in the error.
std::expected<const icu::Normalizer2*, std::string> icu_form(std::string_view type) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  if (type == "NFC") n = icu::Normalizer2::getNFCInstance(status);
  if (type == "NFD") n = icu::Normalizer2::getNFDInstance(status);
  if (type == "NFKC") n = icu::Normalizer2::getNFKCInstance(status);
  if (type == "NFKD") n = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status) || !n) return std::unexpected(fmt::format("cannot load the {} tables: {}", type, u_errorName(status)));
  return n;
}

}  // namespace

std::expected<std::unique_ptr<Normalizer>, std::string> make_normalizer(const json::Value& v,
                                                                        std::string_view where) {
  // Null is a success that holds an empty pointer, so callers must test the pointer as well as the
  // result.
  if (v.is_null()) return nullptr;
  auto type = get_type(v, where);
  if (!type) return std::unexpected(type.error());
  const std::string& t = *type;
  if (t == "NFC" || t == "NFD" || t == "NFKC" || t == "NFKD") {
    auto n = icu_form(t);
    if (!n) return std::unexpected(n.error());
    return std::make_unique<UnicodeForm>(*n);
  }
  if (t == "Lowercase") return std::make_unique<Lowercase>();
  if (t == "Prepend") {
    const auto* p = v["prepend"].get_string();
    if (!p) return std::unexpected(fmt::format("{}.prepend must be a string", where));
    return std::make_unique<Prepend>(*p);
  }
  if (t == "Strip") {
    // Both sides are stripped unless the object says otherwise.
    auto l = get_bool(v, "strip_left", true, where);
    if (!l) return std::unexpected(l.error());
    auto r = get_bool(v, "strip_right", true, where);
    if (!r) return std::unexpected(r.error());
    return std::make_unique<Strip>(*l, *r);
  }
  if (t == "Replace") {
    const auto* content = v["content"].get_string();
    if (!content) return std::unexpected(fmt::format("{}.content must be a string", where));
    const json::Value& pat = v["pattern"];
    if (const auto* lit = pat["String"].get_string()) return std::make_unique<Replace>(std::nullopt, *lit, *content);
    if (const auto* re = pat["Regex"].get_string()) {
      // Compiling here makes a bad pattern fail while the normalizer is built, not when text is
      // processed.
      auto r = Regex::compile(*re);
      if (!r) return std::unexpected(fmt::format("{}.pattern: {}", where, r.error()));
      return std::make_unique<Replace>(std::move(*r), std::string{}, *content);
    }
    return std::unexpected(fmt::format("{}.pattern must hold a \"String\" or a \"Regex\"", where));
  }
  if (t == "Sequence") {
    const auto* list = v["normalizers"].get_array();
    if (!list) return std::unexpected(fmt::format("{}.normalizers must be an array", where));
    std::vector<std::unique_ptr<Normalizer>> parts;
    for (std::size_t i = 0; i < list->size(); ++i) {
      // The path grows with each level, as in "x.normalizers[1]", so an error names the exact
      // entry.
      auto n = make_normalizer((*list)[i], fmt::format("{}.normalizers[{}]", where, i));
      if (!n) return std::unexpected(n.error());
      // Null entries are dropped because Chain dereferences every part unchecked. An empty list
      // gives a Chain that changes nothing.
      if (*n) parts.push_back(std::move(*n));
    }
    return std::make_unique<Chain>(std::move(parts));
  }
  return std::unexpected(fmt::format("unsupported normalizer type {}", json::quote(t)));
}

}  // namespace qel::inference::backend::tok
