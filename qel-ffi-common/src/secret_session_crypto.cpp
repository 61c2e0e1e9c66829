#include "secret_session_crypto.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>
#include <new>

namespace qel::ffi_common::secret_service {

namespace {

constexpr int kPrimeBytes = 128;

struct BnFree {
  void operator()(BIGNUM* b) const noexcept { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
  void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
};
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};

Bn bn(BIGNUM* b) {
  if (b == nullptr) throw std::bad_alloc();
  return Bn(b);
}

void need(int ok) {
  if (ok != 1) throw std::bad_alloc();
}

Bn prime() { return bn(BN_get_rfc2409_prime_1024(nullptr)); }

}  // namespace

DhKeys::DhKeys() {
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) throw std::bad_alloc();
  Bn p = prime();
  Bn x = bn(BN_secure_new());
  need(BN_priv_rand(x.get(), 1023, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY));
  Bn g = bn(BN_new());
  need(BN_set_word(g.get(), 2));
  Bn y = bn(BN_new());
  need(BN_mod_exp(y.get(), g.get(), x.get(), p.get(), ctx.get()));
  public_.resize(kPrimeBytes);
  if (BN_bn2binpad(y.get(), reinterpret_cast<unsigned char*>(public_.data()), kPrimeBytes) != kPrimeBytes) {
    throw std::bad_alloc();
  }
  private_ = x.release();
}

DhKeys::~DhKeys() { BN_clear_free(static_cast<BIGNUM*>(private_)); }

std::optional<std::array<unsigned char, 16>> DhKeys::derive(std::string_view peer_public) const {
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) throw std::bad_alloc();
  Bn p = prime();
  Bn peer = bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(peer_public.data()),
                         static_cast<int>(peer_public.size()), nullptr));
  // 1 < y < p - 1: anything else would make the shared secret guessable.
  Bn p_minus_1 = bn(BN_dup(p.get()));
  need(BN_sub_word(p_minus_1.get(), 1));
  if (BN_cmp(peer.get(), BN_value_one()) <= 0 || BN_cmp(peer.get(), p_minus_1.get()) >= 0) return std::nullopt;
  Bn shared = bn(BN_secure_new());
  need(BN_mod_exp(shared.get(), peer.get(), static_cast<BIGNUM*>(private_), p.get(), ctx.get()));
  unsigned char ikm[kPrimeBytes];
  if (BN_bn2binpad(shared.get(), ikm, kPrimeBytes) != kPrimeBytes) throw std::bad_alloc();

  // HKDF-SHA256: extract with an all-zero salt, expand one block with empty info.
  unsigned char salt[32] = {};
  unsigned char prk[32];
  unsigned int n = 0;
  if (HMAC(EVP_sha256(), salt, sizeof salt, ikm, sizeof ikm, prk, &n) == nullptr) throw std::bad_alloc();
  OPENSSL_cleanse(ikm, sizeof ikm);
  const unsigned char counter = 1;
  unsigned char okm[32];
  if (HMAC(EVP_sha256(), prk, sizeof prk, &counter, 1, okm, &n) == nullptr) throw std::bad_alloc();
  OPENSSL_cleanse(prk, sizeof prk);
  std::array<unsigned char, 16> key{};
  std::copy(okm, okm + 16, key.begin());
  OPENSSL_cleanse(okm, sizeof okm);
  return key;
}

Sealed seal(const std::array<unsigned char, 16>& key, std::string_view plain) {
  Sealed out;
  out.iv.resize(16);
  need(RAND_bytes(reinterpret_cast<unsigned char*>(out.iv.data()), 16));
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> c(EVP_CIPHER_CTX_new());
  if (!c) throw std::bad_alloc();
  need(EVP_EncryptInit_ex(c.get(), EVP_aes_128_cbc(), nullptr, key.data(),
                          reinterpret_cast<const unsigned char*>(out.iv.data())));
  out.ciphertext.resize(plain.size() + 16);
  int a = 0, b = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.ciphertext.data());
  need(EVP_EncryptUpdate(c.get(), dst, &a, reinterpret_cast<const unsigned char*>(plain.data()),
                         static_cast<int>(plain.size())));
  need(EVP_EncryptFinal_ex(c.get(), dst + a, &b));
  out.ciphertext.resize(static_cast<std::size_t>(a + b));
  return out;
}

std::optional<std::string> open_sealed(const std::array<unsigned char, 16>& key, std::string_view iv,
                                       std::string_view ciphertext) {
  if (iv.size() != 16 || ciphertext.empty() || ciphertext.size() % 16 != 0) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> c(EVP_CIPHER_CTX_new());
  if (!c) throw std::bad_alloc();
  need(EVP_DecryptInit_ex(c.get(), EVP_aes_128_cbc(), nullptr, key.data(),
                          reinterpret_cast<const unsigned char*>(iv.data())));
  std::string plain(ciphertext.size() + 16, '\0');
  int a = 0, b = 0;
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());
  if (EVP_DecryptUpdate(c.get(), dst, &a, reinterpret_cast<const unsigned char*>(ciphertext.data()),
                        static_cast<int>(ciphertext.size())) != 1 ||
      EVP_DecryptFinal_ex(c.get(), dst + a, &b) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  plain.resize(static_cast<std::size_t>(a + b));
  return plain;
}

}  // namespace qel::ffi_common::secret_service
