#pragma once
// The encrypted transfer of the Secret Service
// ("dh-ietf1024-sha256-aes128-cbc-pkcs7"): a Diffie-Hellman exchange in the
// 1024-bit group of RFC 2409, HKDF-SHA256 (no salt, no info) of the padded
// shared secret to an AES-128 key, and AES-128-CBC with PKCS#7 padding, the
// IV travelling as the secret's parameters.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::ffi_common::secret_service {

inline constexpr std::string_view kDhAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";

class DhKeys {
 public:
  DhKeys();  // a fresh private key; throws std::bad_alloc when the library fails
  ~DhKeys();
  DhKeys(const DhKeys&) = delete;
  DhKeys& operator=(const DhKeys&) = delete;

  // Our public value, big-endian.
  const std::string& public_bytes() const noexcept { return public_; }
  // The AES key from the service's public value; nothing for a value out of range.
  std::optional<std::array<unsigned char, 16>> derive(std::string_view peer_public) const;

 private:
  void* private_ = nullptr;  // BIGNUM
  std::string public_;
};

struct Sealed {
  std::string iv;
  std::string ciphertext;
};

Sealed seal(const std::array<unsigned char, 16>& key, std::string_view plain);
// Nothing when the IV, the length or the padding is wrong.
std::optional<std::string> open_sealed(const std::array<unsigned char, 16>& key, std::string_view iv,
                                       std::string_view ciphertext);

}  // namespace qel::ffi_common::secret_service
