// Fuzz target: the tokenizer. The first byte chooses what the rest is:
//   even: a tokenizer.json. Any input loads or gives an error with a message;
//         a loaded one encodes and decodes a few texts without failing on
//         valid UTF-8 other than with a message.
//   odd:  a text for a fixed byte-level tokenizer (Qwen pattern, added
//         tokens, no normalizer). Valid UTF-8 encodes, and decoding the ids
//         gives the text back byte for byte; anything else is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qel/base/json.hpp"
#include "qel/inference/backend/tokenizer.hpp"

namespace be = qel::inference::backend;
namespace json = qel::json;

namespace {

const be::Tokenizer& fixed_tokenizer() {
  static const be::Tokenizer t = [] {
    // The 256 byte stand-ins, then a few merges.
    std::string vocab = "{";
    std::uint32_t n = 0, next = 0;
    auto add = [&](const std::string& token) {
      if (n) vocab += ',';
      vocab += json::quote(token) + ":" + std::to_string(n++);
    };
    for (int b = 0; b < 256; ++b) {
      const bool self = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      const char32_t c = self ? static_cast<char32_t>(b) : 256 + (next++);
      std::string s;
      if (c < 0x80) {
        s += static_cast<char>(c);
      } else {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
      }
      add(s);
    }
    std::string merges = "[";
    for (const char* m : {"h e", "l l", "he ll", "hell o", "Ġ t", "Ġt h", "Ġth e", "e r", "i n", "Ġ a"}) {
      if (merges.size() > 1) merges += ',';
      merges += json::quote(m);
      std::string joined(m);
      joined.erase(joined.find(' '), 1);
      add(joined);
    }
    vocab += "}";
    merges += "]";
    auto text = R"({"added_tokens": [
      {"id": )" + std::to_string(n) + R"(, "content": "<|im_start|>", "special": true},
      {"id": )" + std::to_string(n + 1) + R"(, "content": "<|im_end|>", "special": true},
      {"id": )" + std::to_string(n + 2) + R"(, "content": "<x>", "special": false, "lstrip": true, "rstrip": true}],
      "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
        {"type": "Split", "pattern": {"Regex": "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+"}, "behavior": "Isolated", "invert": false},
        {"type": "ByteLevel", "add_prefix_space": false, "use_regex": false}]},
      "decoder": {"type": "ByteLevel"},
      "model": {"type": "BPE", "vocab": )" + vocab + R"(, "merges": )" + merges + "}}";
    auto tok = be::Tokenizer::from_json(text);
    if (!tok) std::abort();
    return std::move(*tok);
  }();
  return t;
}

// Well-formed UTF-8, checked by decoding: shortest form, no surrogates,
// nothing above U+10FFFF.
bool is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto x = static_cast<unsigned char>(s[i + k]);
      if ((x & 0xC0) != 0x80) return false;
      c = (c << 6) | (x & 0x3F);
    }
    const char32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < min[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto tok = be::Tokenizer::from_json(rest);
    if (!tok) {
      if (tok.error().empty()) std::abort();
      return 0;
    }
    for (std::string_view text : {"", "Hello, world! 123", "<|im_start|>user\n你好 😀<|im_end|>", "  \n\t"}) {
      auto ids = tok->encode(text, true);
      if (!ids) {
        if (ids.error().empty()) std::abort();
        continue;
      }
      for (bool skip : {false, true}) {
        auto back = tok->decode(*ids, skip);
        if (!back && back.error().empty()) std::abort();
      }
    }
    return 0;
  }
  const be::Tokenizer& tok = fixed_tokenizer();
  auto ids = tok.encode(rest, data[0] & 2);
  if (!ids) {
    if (ids.error().empty() || is_utf8(rest)) std::abort();
    return 0;
  }
  auto back = tok.decode(*ids, false);
  if (!back) std::abort();
  // Byte-level encoding loses nothing: the text comes back, except for the
  // white space that lstrip/rstrip fold into "<x>".
  if (rest.find("<x>") == std::string_view::npos && *back != rest) std::abort();
  return 0;
}
