// Writers of JSON text. The number layout and escaping are part of the
// system's output formats: golden tests pin them.
#include <charconv>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/shortest.hpp"
#include "json/pow10_u64.hpp"
#include "qel/base/json.hpp"
#include "qel/base/json_record.hpp"

namespace qel::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

constexpr char kDigits2[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

using detail::kPow10u;

// The number of decimal digits of v (1 for 0).
inline int digit_count(uint64_t v) {
  if (v < 10) return 1;
  const int bits = 64 - __builtin_clzll(v | 1);
  const int t = (bits * 1233) >> 12;  // about log10(2^bits)
  return t + (v >= kPow10u[t]);
}

// The eight decimal digits of v < 10^8 (zero-padded) as eight ASCII bytes in
// memory order, all lanes at once: v splits into two halves of four digits,
// each half into two pairs, each pair into two digits, by multiplications
// that stay inside their lane.
inline uint64_t digits8(uint32_t v) {
  const uint64_t merged = (v / 10000) | (static_cast<uint64_t>(v % 10000) << 32);
  const uint64_t div100 = ((merged * 10486) >> 20) & ((uint64_t{0x7F} << 32) | 0x7F);
  const uint64_t mod100 = merged - 100 * div100;
  const uint64_t pairs = (mod100 << 16) | div100;
  uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000Full;
  tens += (pairs - 10 * tens) << 8;
  return tens | 0x3030303030303030ull;
}

// Exactly `width` digits of v (zero-padded; v < 10^width, width <= 20) at p;
// returns the end. Whole 8-byte blocks are stored, so up to 7 bytes past the
// end may be overwritten: callers leave that room.
[[gnu::always_inline]] inline char* put_fixed(char* p, uint64_t v, int width) {
  if (width <= 2) {
    // One or two digits (small counts and exponents) straight from the table.
    if (width == 2) std::memcpy(p, &kDigits2[2 * v], 2);
    if (width == 1) *p = static_cast<char>('0' + v);
    return p + (width > 0 ? width : 0);
  }
  if (width <= 8) {
    const uint64_t b = digits8(static_cast<uint32_t>(v)) >> (8 * (8 - width));
    std::memcpy(p, &b, 8);
    return p + width;
  }
  if (width <= 17) {
    // 9 to 17 digits (the shortest digits of most doubles: 15, 16 or 17 as
    // good as at random) without a branch on the count: the 17th digit is
    // stored first and then overwritten or stepped over, and the other
    // sixteen, zero-padded, are shifted right past their padding.
    const uint64_t top = v / 10000000000000000ull;  // 0 below 17 digits
    const uint64_t rest = v - top * 10000000000000000ull;
    *p = static_cast<char>('0' + top);
    char* q = p + (width > 16);
    const int s = 8 * (16 - width + (width > 16));  // 0..56
    const uint64_t b1 = digits8(static_cast<uint32_t>(rest / 100000000));
    const uint64_t b2 = digits8(static_cast<uint32_t>(rest % 100000000));
    const uint64_t lo = (b1 >> s) | ((b2 << 1) << (63 - s));
    const uint64_t hi = b2 >> s;
    std::memcpy(q, &lo, 8);
    std::memcpy(q + 8, &hi, 8);
    return p + width;
  }
  const uint64_t rest = v % 10000000000000000ull;
  const uint64_t b0 = digits8(static_cast<uint32_t>(v / 10000000000000000ull)) >> (8 * (24 - width));
  const uint64_t b1 = digits8(static_cast<uint32_t>(rest / 100000000));
  const uint64_t b2 = digits8(static_cast<uint32_t>(rest % 100000000));
  std::memcpy(p, &b0, 8);
  std::memcpy(p + width - 16, &b1, 8);
  std::memcpy(p + width - 8, &b2, 8);
  return p + width;
}

// Moves the `count` (<= 16) bytes at p one place right and puts c at p.
inline void insert_at(char* p, int count, char c) {
  char block[16];
  std::memcpy(block, p, 16);
  std::memcpy(p + 1, block, 16);
  (void)count;
  *p = c;
}

// Decimal digits of v at p; returns the end. At most 20 bytes.
inline char* put_u64(char* p, uint64_t v) { return put_fixed(p, v, digit_count(v)); }

// The sign goes in without a branch: the '-' is always stored and kept only
// for negatives (signs of measured values are as good as random).
char* put_i64(char* p, int64_t v) {
  *p = '-';
  p += v < 0;
  const uint64_t u = static_cast<uint64_t>(v);
  return put_u64(p, v < 0 ? 0 - u : u);
}

inline char* put_sign(char* p, double d) {
  *p = '-';
  return p + std::signbit(d);
}

// Lays out shortest round-trip digits d[0..n) times 10^k (after the sign).
// Thresholds: integral values keep ".0" while the point falls within
// `max_int` digits; small values use "0.000ddd" while the point is no more
// than `min_frac` places left; scientific otherwise. At most 32 bytes.
char* layout_digits(char* out, const char* digits, int n, int k, int max_int, int min_frac) {
  const int kk = n + k;  // position of the decimal point
  if (0 <= k && kk <= max_int) {
    for (int i = 0; i < n; ++i) *out++ = digits[i];
    for (int i = 0; i < k; ++i) *out++ = '0';
    *out++ = '.';
    *out++ = '0';
    return out;
  }
  if (0 < kk && kk <= max_int) {
    for (int i = 0; i < kk; ++i) *out++ = digits[i];
    *out++ = '.';
    for (int i = kk; i < n; ++i) *out++ = digits[i];
    return out;
  }
  if (min_frac < kk && kk <= 0) {
    *out++ = '0';
    *out++ = '.';
    for (int i = 0; i < -kk; ++i) *out++ = '0';
    for (int i = 0; i < n; ++i) *out++ = digits[i];
    return out;
  }
  *out++ = digits[0];
  if (n > 1) {
    *out++ = '.';
    for (int i = 1; i < n; ++i) *out++ = digits[i];
  }
  *out++ = 'e';
  return put_i64(out, kk - 1);
}

// The same for digits held as an integer of n digits (no leading zero).
// Runs of zeros are stored as whole blocks and the cursor advanced by the
// count, and the digits are never read back after being stored (a load that
// spans earlier narrower stores waits for them to retire).
char* layout_decimal(char* out, uint64_t digits, int n, int k, int max_int, int min_frac) {
  static constexpr char kZeros[17] = "0000000000000000";
  const int kk = n + k;  // position of the decimal point
  if (0 <= k && kk <= max_int) {
    out = put_fixed(out, digits, n);
    std::memcpy(out, kZeros, 16);  // k < max_int <= 16
    out += k;
    std::memcpy(out, ".0", 2);
    return out + 2;
  }
  if (0 < kk && kk <= max_int) {
    // The integer part and the fraction as two numbers.
    const uint64_t scale = kPow10u[n - kk];
    const uint64_t whole = digits / scale;
    out = put_fixed(out, whole, kk);
    *out++ = '.';
    return put_fixed(out, digits - whole * scale, n - kk);
  }
  if (min_frac < kk && kk <= 0) {
    std::memcpy(out, "0.000000", 8);  // -kk < -min_frac <= 6
    out += 2 - kk;
    return put_fixed(out, digits, n);
  }
  char* p;
  if (n > 1) {
    // The digits one place right, the first moved in front of the point.
    p = put_fixed(out + 1, digits, n);
    out[0] = out[1];
    out[1] = '.';
  } else {
    p = put_fixed(out, digits, n);
  }
  *p++ = 'e';
  return put_i64(p, kk - 1);
}

// The same from std::to_chars scientific text ("-1.2345e+02").
char* layout(char* out, const char* sci, size_t len, int max_int, int min_frac) {
  const char* p = sci;
  const char* end = sci + len;
  if (*p == '-') {
    *out++ = '-';
    ++p;
  }
  char digits[32];
  int n = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  int e = 0;
  if (p < end) {
    ++p;  // 'e'
    const bool neg = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    for (; p < end; ++p) e = e * 10 + (*p - '0');
    if (neg) e = -e;
  }
  return layout_digits(out, digits, n, e - (n - 1), max_int, min_frac);
}

// A double in the writers' layout at p (at most 32 bytes); non-finite is null.
char* put_f64(char* p, double d) {
  if (!std::isfinite(d)) {
    std::memcpy(p, "null", 4);
    return p + 4;
  }
  const double a = std::fabs(d);
  // Integral values below 10^15 are exact, and their shortest digits are the
  // integer's own: written straight as the integer and ".0".
  if (a < 1e15 && static_cast<double>(static_cast<int64_t>(a)) == a) {
    p = put_sign(p, d);
    p = put_u64(p, static_cast<uint64_t>(a));
    std::memcpy(p, ".0", 2);
    return p + 2;
  }
  // Values with at most six decimals (prices, durations, ratios). Below 2^51
  // at that scale the double's neighbours lie more than one unit apart, so at
  // most one integer m reads back as this double: if m does, m's digits with
  // trailing zeros dropped are the shortest round-trip digits.
  // A double that came from a float (its low 29 significand bits zero, as
  // in sensor and model outputs) rarely has so few decimals: it skips the
  // test and goes to the general method, which gives the same digits.
  uint64_t bits;
  std::memcpy(&bits, &a, sizeof bits);
  const double scaled = a * 1e6;
  if ((bits & 0x1FFFFFFF) != 0 && scaled < 0x1p51) {
    const double m = static_cast<double>(static_cast<int64_t>(scaled + 0.5));
    if (std::fabs(scaled - m) < 0.01 && m != 0 && m / 1e6 == a) {
      uint64_t digits = static_cast<uint64_t>(m);
      int k = -6;
      detail::strip_zeros(digits, k);
      p = put_sign(p, d);
      return layout_decimal(p, digits, digit_count(digits), k, 16, -5);
    }
  }
  const detail::Decimal dec = detail::shortest_digits(a);
  p = put_sign(p, d);
  return layout_decimal(p, dec.digits, digit_count(dec.digits), dec.exponent, 16, -5);
}

char* put_f32(char* p, float f) {
  if (!std::isfinite(f)) {
    std::memcpy(p, "null", 4);
    return p + 4;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  return layout(p, buf, static_cast<size_t>(r.ptr - buf), 13, -6);
}

// Bytes that a string literal cannot hold raw: quote, backslash, controls.
inline bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Appends to one growing buffer: `need` makes room, the put_* helpers write
// through the cursor, `finish` trims the string to what was written.
class Out {
 public:
  explicit Out(std::string& s) : s_(s), start_(s.size()) {
    grow_to(std::max<size_t>(start_ + 256, s.capacity()));
    p_ = s_.data() + start_;
  }
  ~Out() {
    const size_t used = static_cast<size_t>(p_ - s_.data());
    s_.resize(used);
    // An estimate far above the outcome (a first element much larger than
    // the rest) is not left with the caller.
    if (estimated_ && s_.capacity() > 2 * used + 65536) s_.shrink_to_fit();
  }

  [[gnu::always_inline]] void need(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) [[unlikely]] grow(n);
  }
  char*& cursor() { return p_; }
  void put(char c) { *p_++ = c; }
  void put(const char* s, size_t n) {
    std::memcpy(p_, s, n);
    p_ += n;
  }

  void string(std::string_view s) {
    // Worst case 6 bytes per byte only where escapes are met; plain runs are
    // copied in one go.
    need(s.size() + 2);
    *p_++ = '"';
    const char* b = s.data();
    const char* e = b + s.size();
    const char* run = b;
    const char* q = b;
    for (;;) {
#if defined(__SSE2__)
      while (e - q >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        const __m128i ctl = _mm_cmpeq_epi8(_mm_max_epu8(x, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
        const __m128i quo = _mm_cmpeq_epi8(x, _mm_set1_epi8('"'));
        const __m128i bsl = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
        const int mask = _mm_movemask_epi8(_mm_or_si128(ctl, _mm_or_si128(quo, bsl)));
        if (mask) {
          q += __builtin_ctz(static_cast<unsigned>(mask));
          break;
        }
        q += 16;
      }
#endif
      while (q < e && !needs_escape(static_cast<unsigned char>(*q))) ++q;
      std::memcpy(p_, run, static_cast<size_t>(q - run));
      p_ += q - run;
      if (q == e) break;
      const unsigned char c = static_cast<unsigned char>(*q++);
      run = q;
      need(static_cast<size_t>(e - q) + 8);
      *p_++ = '\\';
      switch (c) {
        case '"': *p_++ = '"'; break;
        case '\\': *p_++ = '\\'; break;
        case '\b': *p_++ = 'b'; break;
        case '\f': *p_++ = 'f'; break;
        case '\n': *p_++ = 'n'; break;
        case '\r': *p_++ = 'r'; break;
        case '\t': *p_++ = 't'; break;
        default:
          std::memcpy(p_, "u00", 3);
          p_[3] = kHex[c >> 4];
          p_[4] = kHex[c & 0xF];
          p_ += 5;
      }
    }
    *p_++ = '"';
  }

  // A std::string always owns at least 16 bytes (its inline buffer or a
  // larger allocation), so a short one is checked and copied as one block.
  void string(const std::string& s) {
#if defined(__SSE2__) && defined(_GLIBCXX_RELEASE)
    if (s.size() < 16 && s.capacity() >= 15) {
      need(20);
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data()));
      const __m128i ctl = _mm_cmpeq_epi8(_mm_max_epu8(x, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
      const __m128i quo = _mm_cmpeq_epi8(x, _mm_set1_epi8('"'));
      const __m128i bsl = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(ctl, _mm_or_si128(quo, bsl))));
      if ((mask & ((1u << s.size()) - 1)) == 0) {
        *p_ = '"';
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p_ + 1), x);
        p_ += s.size() + 1;
        *p_++ = '"';
        return;
      }
    }
#endif
    string(std::string_view(s));
  }

  // Numbers, the most common elements and members, are written in place
  // rather than through a call that dispatches on every type.
  [[gnu::always_inline]] void element(const Value& x) {
    const Type t = x.type();
    if (t == Type::Float) {
      need(40);
      p_ = put_f64(p_, x.raw_f64());
    } else if (t == Type::UInt) {
      need(24);
      p_ = put_u64(p_, x.raw_u64());
    } else if (t == Type::Int) {
      need(24);
      p_ = put_i64(p_, x.raw_i64());
    } else {
      value(x);
    }
  }

  void value(const Value& v) {
    switch (v.type()) {
      case Type::Null:
        need(4);
        put("null", 4);
        return;
      case Type::Bool:
        need(5);
        if (*v.get_bool()) {
          put("true", 4);
        } else {
          put("false", 5);
        }
        return;
      case Type::Int:
        need(24);
        p_ = put_i64(p_, v.raw_i64());
        return;
      case Type::UInt:
        need(24);
        p_ = put_u64(p_, v.raw_u64());
        return;
      case Type::Float:
        need(40);
        p_ = put_f64(p_, v.raw_f64());
        return;
      case Type::String: string(*v.get_string()); return;
      case Type::Array: {
        const Array& a = *v.get_array();
        need(2);
        put('[');
        // The outermost array's progress sizes the buffer (see grow).
        const bool outer = outer_;
        outer_ = false;
        if (outer) elements_ = a.size();
        for (size_t i = 0; i < a.size(); ++i) {
          if (outer) done_ = i;
          if (i) {
            need(1);
            put(',');
          }
          element(a[i]);
        }
        if (outer) done_ = 0;
        need(1);
        put(']');
        return;
      }
      case Type::Object: {
        const Object& o = *v.get_object();
        outer_ = false;
        need(2);
        put('{');
        bool first = true;
        for (const auto& [k, x] : o) {
          if (!first) put(',');
          first = false;
          string(k);
          need(2);
          put(':');
          element(x);
          need(1);
        }
        need(1);
        put('}');
        return;
      }
    }
  }

 private:
  // Doubles the buffer; part way through an outermost array, the elements
  // written so far foretell the whole, and the buffer grows to that at once
  // (each doubling copies what was written and touches fresh pages).
  [[gnu::noinline]] void grow(size_t n) {
    const size_t used = static_cast<size_t>(p_ - s_.data());
    size_t cap = std::max(s_.size() * 2, used + n + 256);
    if (done_ > 0) {
      const double per = static_cast<double>(used - start_) / static_cast<double>(done_);
      const double whole = static_cast<double>(start_) + per * static_cast<double>(elements_) * 1.0625;
      const double bound = static_cast<double>(used) * 16 + (64 << 20);
      const size_t est = static_cast<size_t>(std::min(whole, bound));
      if (est > cap) {
        cap = est;
        estimated_ = true;
      }
    }
    grow_to(cap);
    p_ = s_.data() + used;
  }
  // Sizes the string to `cap` without filling the new bytes; the cursor stays
  // at the written length and the destructor trims.
  void grow_to(size_t cap) {
    s_.resize_and_overwrite(cap, [](char*, size_t n) { return n; });
    end_ = s_.data() + s_.size();
  }

  std::string& s_;
  char* p_ = nullptr;
  char* end_ = nullptr;
  size_t start_;           // bytes the string held before
  bool outer_ = true;      // the next array met is the outermost
  bool estimated_ = false;
  size_t elements_ = 0;    // of the outermost array
  size_t done_ = 0;        // of its elements written so far
};

}  // namespace

void write_f64(std::string& out, double d) {
  char buf[48];
  out.append(buf, put_f64(buf, d));
}

void write_f32(std::string& out, float f) {
  char buf[48];
  out.append(buf, put_f32(buf, f));
}

void write_string(std::string& out, std::string_view s) {
  Out o(out);
  o.string(s);
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  write_string(out, s);
  return out;
}

// ---------------------------------------------------------------------------
// Writer

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& l = stack_.back();
  if (!l.first) out_.push_back(',');
  l.first = false;
  if (pretty_) newline_indent();
}

void Writer::i64(int64_t v) {
  before_value();
  char buf[24];
  out_.append(buf, put_i64(buf, v));
}

void Writer::u64(uint64_t v) {
  before_value();
  char buf[24];
  out_.append(buf, put_u64(buf, v));
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back({});
}

void Writer::key(std::string_view k) {
  Level& l = stack_.back();
  if (!l.first) out_.push_back(',');
  l.first = false;
  if (pretty_) newline_indent();
  write_string(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::end_object() {
  const bool empty = stack_.back().first;
  stack_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back({});
}

void Writer::end_array() {
  const bool empty = stack_.back().first;
  stack_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_.push_back(']');
}

void Writer::value(const Value& v) {
  if (!pretty_) {
    before_value();
    Out(out_).value(v);
    return;
  }
  switch (v.type()) {
    case Type::Null: null(); return;
    case Type::Bool: boolean(*v.get_bool()); return;
    case Type::Int: i64(v.raw_i64()); return;
    case Type::UInt: u64(v.raw_u64()); return;
    case Type::Float: f64(v.raw_f64()); return;
    case Type::String: string(*v.get_string()); return;
    case Type::Array:
      begin_array();
      for (const Value& x : *v.get_array()) value(x);
      end_array();
      return;
    case Type::Object:
      begin_object();
      for (const auto& [k, x] : *v.get_object()) {
        key(k);
        value(x);
      }
      end_object();
      return;
  }
}

void write(std::string& out, const Value& v) { Out(out).value(v); }

std::string to_string(const Value& v) {
  std::string out;
  write(out, v);
  return out;
}

std::string to_string_pretty(const Value& v) {
  std::string out;
  Writer w(out, true);
  w.value(v);
  return out;
}

}  // namespace qel::json
