// The encrypted transfer of secrets: both ends of a Diffie-Hellman exchange
// agree on the key, sealing round-trips, and damaged input is refused.
#include <gtest/gtest.h>

#include <string>

#include "secret_session_crypto.hpp"

namespace ss = qel::ffi_common::secret_service;

TEST(SecretSessionCrypto, BothEndsDeriveTheSameKey) {
  ss::DhKeys a, b;
  EXPECT_EQ(a.public_bytes().size(), 128u);
  auto ka = a.derive(b.public_bytes());
  auto kb = b.derive(a.public_bytes());
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(*ka, *kb);
  ss::DhKeys c;
  EXPECT_NE(*a.derive(c.public_bytes()), *ka);
}

TEST(SecretSessionCrypto, PeerValuesOutOfRangeAreRefused) {
  ss::DhKeys a;
  EXPECT_FALSE(a.derive(std::string("\x01", 1)));
  EXPECT_FALSE(a.derive(std::string()));
  EXPECT_FALSE(a.derive(std::string(128, '\xff')));  // above p - 1
}

TEST(SecretSessionCrypto, SealAndOpen) {
  ss::DhKeys a, b;
  auto key = *a.derive(b.public_bytes());
  for (std::string plain : {std::string(), std::string("v"), std::string(16, 'x'), std::string("\0\xff\x01", 3)}) {
    ss::Sealed s = ss::seal(key, plain);
    EXPECT_EQ(s.iv.size(), 16u);
    EXPECT_EQ(s.ciphertext.size() % 16, 0u);
    EXPECT_GT(s.ciphertext.size(), plain.size());
    auto back = ss::open_sealed(key, s.iv, s.ciphertext);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, plain);
  }
}

TEST(SecretSessionCrypto, DamagedInputIsRefused) {
  ss::DhKeys a, b;
  auto key = *a.derive(b.public_bytes());
  ss::Sealed s = ss::seal(key, "secret");
  EXPECT_FALSE(ss::open_sealed(key, s.iv.substr(1), s.ciphertext));
  EXPECT_FALSE(ss::open_sealed(key, s.iv, s.ciphertext.substr(1)));
  EXPECT_FALSE(ss::open_sealed(key, s.iv, ""));
  auto other = *a.derive(ss::DhKeys().public_bytes());
  // A wrong key almost always breaks the padding; when it does not, the text differs.
  auto wrong = ss::open_sealed(other, s.iv, s.ciphertext);
  EXPECT_TRUE(!wrong || *wrong != "secret");
}
