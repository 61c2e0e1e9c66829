/*
 * Translates between JSON values and the CBOR messages exchanged with the browser. Writing goes
 * from append_cbor_message through put_map and put_value, which call each other for nested data
 * and append to one output string. Reading takes two steps: cbor_message_size finds how long the
 * message at the front of a buffer is, then parse_cbor_message runs a Reader over exactly those
 * bytes. The Reader keeps one cursor that moves forward as values are taken, and a failure at any
 * level makes the whole message fail.
 */
#include "cdp/cbor.hpp"

#include <cmath>
#include <cstring>

#include "qel/base/text.hpp"

namespace qel::browser::cdp {

namespace {

// Writes the first byte of an item, major type in the top three bits, and its argument in the
// shortest form, high byte first. An argument below 24 sits in the first byte itself. Major 3 with
// n = 500 gives 0x79 0x01 0xf4: 0x60 | 25, then two bytes.
void put_head(std::string& out, unsigned major, std::uint64_t n) {
  const char m = static_cast<char>(major << 5);
  if (n < 24) {
    out.push_back(static_cast<char>(m | static_cast<char>(n)));
  } else if (n <= 0xff) {
    out.push_back(static_cast<char>(m | 24));
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(m | 25));
    for (int s = 8; s >= 0; s -= 8) out.push_back(static_cast<char>(n >> s));
  } else if (n <= 0xffffffffULL) {
    out.push_back(static_cast<char>(m | 26));
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(n >> s));
  } else {
    out.push_back(static_cast<char>(m | 27));
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>(n >> s));
  }
}

void put_double(std::string& out, double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  out.push_back(static_cast<char>(0xfb));
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>(bits >> s));
}

// The code point of the UTF-8 sequence at s[i], advancing i past it; a
// malformed, overlong or surrogate sequence reads as U+FFFD and one byte.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length; 0 marks a byte that cannot start a sequence, such
  // as a continuation byte. The caller must pass i < s.size().
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 1) {
    ++i;
    return c;
  }
  if (len == 0 || s.size() - i < len) {
    ++i;
    return 0xfffd;
  }
  // The mask keeps the lead byte's payload bits: 0x1f, 0x0f or 0x07 for lengths 2, 3 and 4. For C3
  // A9 that leaves 3, and (3 << 6) | 0x29 gives U+00E9.
  std::uint32_t cp = c & (0x7fu >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char t = static_cast<unsigned char>(s[i + k]);
    if ((t >> 6) != 2) {
      ++i;
      return 0xfffd;
    }
    cp = (cp << 6) | (t & 0x3fu);
  }
  // The least code point each length may carry, indexed by length. C0 80 decodes to 0, which is
  // below 0x80, so it is overlong.
  static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    ++i;
    return 0xfffd;
  }
  i += len;
  return cp;
}

void put_string(std::string& out, std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s) ascii = ascii && c < 0x80;
  if (ascii) {
    put_head(out, 3, s.size());
    out.append(s);
    return;
  }
  std::u16string units;
  // Enough for any input: a sequence of up to three bytes makes one unit, four bytes make two, and
  // a malformed byte makes one.
  units.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = next_code_point(s, i);
    if (cp >= 0x10000) {
      // Split into a surrogate pair. U+1F600 less 0x10000 is 0xf600, whose upper ten bits give
      // 0xd83d and lower ten bits 0xde00.
      cp -= 0x10000;
      units.push_back(static_cast<char16_t>(0xd800 + (cp >> 10)));
      units.push_back(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      units.push_back(static_cast<char16_t>(cp));
    }
  }
  // The head counts bytes, not units, and the low byte of each unit goes first, unlike the numbers
  // in heads.
  put_head(out, 2, units.size() * 2);
  for (char16_t u : units) {
    out.push_back(static_cast<char>(u & 0xff));
    out.push_back(static_cast<char>(u >> 8));
  }
}

void put_value(std::string& out, const json::Value& v);

// Nested objects come through here too, so each map inside a message has an envelope of its own.
void put_map(std::string& out, const json::Object& o) {
  // An envelope: tag 24, then a byte string of 32-bit length holding the map.
  out.push_back(static_cast<char>(0xd8));
  out.push_back(static_cast<char>(0x18));
  out.push_back(static_cast<char>(0x5a));
  // The content's length is not known yet, so four bytes are held open here and filled in after
  // the map is written. The head must keep its 32-bit form, because cbor_message_size looks for
  // exactly that.
  const std::size_t at = out.size();
  out.append(4, '\0');
  out.push_back(static_cast<char>(0xbf));
  for (const auto& [k, v] : o) {
    put_string(out, k);
    put_value(out, v);
  }
  out.push_back(static_cast<char>(0xff));
  // Counts from the 0xbf through the closing 0xff but not the four length bytes. An empty object
  // has length 2 and takes nine bytes in all.
  const std::uint64_t n = out.size() - at - 4;
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(n >> (24 - 8 * i));
}

void put_value(std::string& out, const json::Value& v) {
  if (v.is_null()) {
    out.push_back(static_cast<char>(0xf6));
  } else if (auto b = v.get_bool()) {
    out.push_back(static_cast<char>(*b ? 0xf5 : 0xf4));
  } else if (v.is_integer()) {
    auto i = v.get_i64();
    // get_i64 is tested first because an unsigned value may lie beyond the signed range; such a
    // value takes the double branch.
    if (i && *i >= INT32_MIN && *i <= INT32_MAX) {
      if (*i >= 0) {
        put_head(out, 0, static_cast<std::uint64_t>(*i));
      } else {
        // CBOR stores a negative number as -1 - value, so -5 is written as argument 4, the byte
        // 0x24. Working in 64 bits keeps INT32_MIN from overflowing.
        put_head(out, 1, static_cast<std::uint64_t>(-1 - *i));
      }
    } else {
      put_double(out, *v.get_f64());
    }
  } else if (v.is_float()) {
    put_double(out, *v.get_f64());
  } else if (auto s = v.get_string()) {
    put_string(out, *s);
  } else if (auto a = v.get_array()) {
    // Arrays are written with an open length and a closing 0xff, and without an envelope.
    out.push_back(static_cast<char>(0x9f));
    for (const auto& e : *a) put_value(out, e);
    out.push_back(static_cast<char>(0xff));
  } else if (auto o = v.get_object()) {
    put_map(out, *o);
  }
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    std::uint32_t n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                      static_cast<unsigned char>(in[i + 2]);
    out.push_back(kBase64[n >> 18]);
    out.push_back(kBase64[(n >> 12) & 63]);
    out.push_back(kBase64[(n >> 6) & 63]);
    out.push_back(kBase64[n & 63]);
  }
  if (i < in.size()) {
    // One or two bytes are left over. The missing ones count as zero bits and '=' fills the group
    // to four characters: the single byte 0x4d becomes "TQ==".
    std::uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(kBase64[n >> 18]);
    out.push_back(kBase64[(n >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kBase64[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

class Reader {
 public:
  explicit Reader(std::string_view data) : d_(data) {}

  bool at_end() const { return i_ == d_.size(); }

  // Reads one value at the cursor and leaves the cursor just behind it. After false the cursor may
  // stand anywhere, so the Reader must not be used further. depth counts the arrays and maps
  // around this value; an envelope does not add to it.
  bool value(json::Value& out, int depth) {
    if (i_ >= d_.size()) return false;
    const unsigned char first = byte(i_);
    if (first == 0xd8) {  // tag 24: an envelope around the next value
      if (i_ + 1 >= d_.size() || byte(i_ + 1) != 0x18) return false;
      i_ += 2;
      std::uint64_t n;
      if (i_ >= d_.size() || (byte(i_) >> 5) != 2 || !argument(n)) return false;
      if (n > d_.size() - i_) return false;
      // An envelope holds one map or array (not another envelope, which
      // could nest without end).
      if (n == 0 || ((byte(i_) >> 5) != 4 && (byte(i_) >> 5) != 5)) return false;
      const std::size_t end = i_ + n;
      if (!value(out, depth)) return false;
      // The inner read is bounded by the whole data rather than by this envelope, so an inner
      // value that is shorter or longer than announced is caught here.
      return i_ == end;
    }
    if (first == 0xd6) {  // tag 22: binary data, given as base64 text as in JSON
      ++i_;
      std::uint64_t n;
      if (i_ >= d_.size() || (byte(i_) >> 5) != 2 || !argument(n) || n > d_.size() - i_) return false;
      out = json::Value(base64(d_.substr(i_, n)));
      i_ += n;
      return true;
    }
    switch (first) {
      case 0xf4: ++i_; out = json::Value(false); return true;
      case 0xf5: ++i_; out = json::Value(true); return true;
      case 0xf6: ++i_; out = json::Value(); return true;
      case 0xfb: {
        if (d_.size() - i_ < 9) return false;
        std::uint64_t bits = 0;
        for (std::size_t k = 1; k <= 8; ++k) bits = (bits << 8) | byte(i_ + k);
        i_ += 9;
        double v;
        std::memcpy(&v, &bits, sizeof v);
        out = number(v);
        return true;
      }
      default: break;
    }
    const unsigned major = first >> 5;
    std::uint64_t n = 0;
    const bool indefinite = (first & 31) == 31;
    if (indefinite) {
      // An open length is taken for arrays and maps only. This also refuses a stray 0xff, which
      // has major type 7.
      if (major != 4 && major != 5) return false;
      ++i_;
    } else if (!argument(n)) {
      return false;
    }
    switch (major) {
      case 0:
        out = n <= static_cast<std::uint64_t>(INT64_MAX) ? json::Value(static_cast<std::int64_t>(n)) : json::Value(n);
        return true;
      case 1:
        // The value is -1 - n. At n = INT64_MAX that is exactly INT64_MIN; anything larger no
        // longer fits and becomes a double, which may round.
        if (n > static_cast<std::uint64_t>(INT64_MAX)) {
          out = json::Value(-1.0 - static_cast<double>(n));
        } else {
          out = json::Value(-1 - static_cast<std::int64_t>(n));
        }
        return true;
      case 2: {  // UTF-16 little-endian text
        if (n > d_.size() - i_ || n % 2) return false;
        std::string s;
        s.reserve(n / 2);
        for (std::size_t k = 0; k < n; k += 2) {
          std::uint32_t u = byte(i_ + k) | (byte(i_ + k + 1) << 8);
          // A pair is joined only when the second unit lies wholly inside the string; k + 3 is the
          // index of its last byte.
          if (u >= 0xd800 && u <= 0xdbff && k + 3 < n) {
            std::uint32_t low = byte(i_ + k + 2) | (byte(i_ + k + 3) << 8);
            if (low >= 0xdc00 && low <= 0xdfff) {
              qel::text::append_utf8(s, 0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00));
              k += 2;
              continue;
            }
          }
          if (u >= 0xd800 && u <= 0xdfff) u = 0xfffd;
          qel::text::append_utf8(s, u);
        }
        i_ += n;
        out = json::Value(std::move(s));
        return true;
      }
      case 3: {  // UTF-8 text; a malformed sequence reads as U+FFFD
        if (n > d_.size() - i_) return false;
        const std::string_view text = d_.substr(i_, n);
        i_ += n;
        bool ascii = true;
        for (unsigned char c : text) ascii = ascii && c < 0x80;
        if (ascii) {
          out = json::Value(std::string(text));
          return true;
        }
        std::string s;
        s.reserve(text.size());
        for (std::size_t k = 0; k < text.size();) qel::text::append_utf8(s, next_code_point(text, k));
        out = json::Value(std::move(s));
        return true;
      }
      case 4: {
        if (depth >= kMaxDepth) return false;
        json::Array a;
        // The count is not used to reserve room: a huge n with little data behind it simply fails
        // when the bytes run out. An open array without its 0xff fails the same way.
        for (std::uint64_t k = 0; indefinite || k < n; ++k) {
          if (indefinite && i_ < d_.size() && byte(i_) == 0xff) {
            ++i_;
            break;
          }
          a.emplace_back();
          if (!value(a.back(), depth + 1)) return false;
        }
        out = json::Value(std::move(a));
        return true;
      }
      case 5: {
        if (depth >= kMaxDepth) return false;
        json::Object o;
        for (std::uint64_t k = 0; indefinite || k < n; ++k) {
          if (indefinite && i_ < d_.size() && byte(i_) == 0xff) {
            ++i_;
            break;
          }
          json::Value key;
          // Either string form may serve as a key; any other kind of key fails the message.
          if (!value(key, depth + 1) || !key.is_string()) return false;
          json::Value v;
          if (!value(v, depth + 1)) return false;
          // When a key occurs twice, the later value wins.
          o.insert_or_assign(std::move(*key.get_string()), std::move(v));
        }
        out = json::Value(std::move(o));
        return true;
      }
      default: return false;
    }
  }

 private:
  // Arrays and maps nest no deeper than in JSON text.
  static constexpr int kMaxDepth = json::kMaxDepth;

  unsigned byte(std::size_t at) const { return static_cast<unsigned char>(d_[at]); }

  // The head's argument (not for indefinite lengths); advances past the head.
  bool argument(std::uint64_t& n) {
    const unsigned info = byte(i_) & 31;
    ++i_;
    if (info < 24) {
      n = info;
      return true;
    }
    // Info values 28 to 31 have no length here and fail; that is how open-length strings are
    // refused.
    std::size_t len = info == 24 ? 1 : info == 25 ? 2 : info == 26 ? 4 : info == 27 ? 8 : 0;
    if (!len || d_.size() - i_ < len) return false;
    n = 0;
    for (std::size_t k = 0; k < len; ++k) n = (n << 8) | byte(i_ + k);
    i_ += len;
    return true;
  }

  // As the JSON text would have read: a whole number as an integer, a
  // non-finite one as null.
  static json::Value number(double v) {
    if (!std::isfinite(v)) return json::Value();
    // The upper bound is exclusive because 2^63 does not fit in an int64, and the cast would be
    // undefined. 3.0 becomes 3 and -0.0 becomes 0, while 1e19 stays a double.
    if (std::floor(v) == v && v >= -9223372036854775808.0 && v < 9223372036854775808.0) {
      return json::Value(static_cast<std::int64_t>(v));
    }
    return json::Value(v);
  }

  std::string_view d_;
  std::size_t i_ = 0;
};

}  // namespace

// Adds to whatever out already holds, so several messages can be joined in one buffer. A message
// that is not an object adds nothing.
void append_cbor_message(std::string& out, const json::Value& message) {
  if (auto o = message.get_object()) put_map(out, *o);
}

std::optional<std::size_t> cbor_message_size(std::string_view data) {
  if (data.size() < 7) {
    static constexpr unsigned char kHead[] = {0xd8, 0x18, 0x5a};
    // Even a partial header is compared, so a wrong first byte is reported at once instead of
    // after more input.
    for (std::size_t i = 0; i < data.size() && i < 3; ++i) {
      if (static_cast<unsigned char>(data[i]) != kHead[i]) return std::nullopt;
    }
    return 0;
  }
  if (static_cast<unsigned char>(data[0]) != 0xd8 || static_cast<unsigned char>(data[1]) != 0x18 ||
      static_cast<unsigned char>(data[2]) != 0x5a) {
    return std::nullopt;
  }
  std::size_t n = 0;
  for (std::size_t k = 3; k < 7; ++k) n = (n << 8) | static_cast<unsigned char>(data[k]);
  return 7 + n;
}

std::optional<json::Value> parse_cbor_message(std::string_view data) {
  if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0xd8) return std::nullopt;
  Reader r(data);
  json::Value out;
  // Bytes left over after the message are an error too, so the caller must pass exactly one framed
  // message.
  if (!r.value(out, 0) || !r.at_end()) return std::nullopt;
  return out;
}

}  // namespace qel::browser::cdp
