// Fuzz target: what the Secret Service sends back in an encrypted session. The
// first byte picks the part: the service's public value (any length, any value)
// given to the key derivation, or a 16-byte key, a byte giving the IV's
// length, the IV and a ciphertext, opened with that key. Opening refuses a wrong IV,
// length or padding, never reads outside its input, and what was sealed opens
// to the same text.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "secret_session_crypto.hpp"

namespace ss = qel::ffi_common::secret_service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    static const ss::DhKeys ours;
    if (auto key = ours.derive(rest)) {
      const auto sealed = ss::seal(*key, "secret");
      auto back = ss::open_sealed(*key, sealed.iv, sealed.ciphertext);
      if (!back || *back != "secret") std::abort();
    }
    return 0;
  }
  if (rest.size() < 17) return 0;
  std::array<unsigned char, 16> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(rest[i]);
  const std::string_view tail = rest.substr(17);
  const std::size_t iv_len = std::min<std::size_t>(tail.size(), static_cast<unsigned char>(rest[16]) % 33);
  auto plain = ss::open_sealed(key, tail.substr(0, iv_len), tail.substr(iv_len));
  if (plain) {
    if (iv_len != 16 || plain->size() >= tail.size() - iv_len + 1) std::abort();
    const auto sealed = ss::seal(key, *plain);
    auto again = ss::open_sealed(key, sealed.iv, sealed.ciphertext);
    if (!again || *again != *plain) std::abort();
  }
  return 0;
}
