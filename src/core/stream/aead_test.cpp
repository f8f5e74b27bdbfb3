#include "core/stream/aead.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <vector>

#include "support/pseudo_random.hpp"

namespace carrivo::stream {
namespace {

using Bytes = std::vector<std::uint8_t>;
using carrivo::testing::pseudo_random_bytes;

std::span<const std::uint8_t, 32> key_of(const Bytes& b) {
  return std::span<const std::uint8_t, 32>(b.data(), 32);
}
std::span<const std::uint8_t, 24> nonce_of(const Bytes& b) {
  return std::span<const std::uint8_t, 24>(b.data(), 24);
}

// Against libsodium's own XChaCha20-Poly1305 over lengths around the 64-byte block and the chunk
// size, with and without associated data, and sealed in place as the writer's final chunk may be.
TEST(Xchacha, SameBytesAsLibsodiumBothWays) {
  ASSERT_GE(sodium_init(), 0);
  struct Case {
    std::size_t len;
    std::size_t ad_len;
  };
  std::uint64_t seed = 1;
  for (const Case c : {Case{0, 0}, Case{0, 32}, Case{1, 71}, Case{63, 32}, Case{64, 0}, Case{65, 32},
                       Case{4097, 3}, Case{1048576, 32}, Case{1048577, 32}}) {
    SCOPED_TRACE(c.len);
    const Bytes key = pseudo_random_bytes(32, ++seed);
    const Bytes nonce = pseudo_random_bytes(24, ++seed);
    const Bytes ad = pseudo_random_bytes(c.ad_len, ++seed);
    const Bytes pt = pseudo_random_bytes(c.len, ++seed);
    Bytes want(c.len + 16);
    unsigned long long n = 0;
    ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_encrypt(want.data(), &n, pt.data(), pt.size(), ad.data(),
                                                         ad.size(), nullptr, nonce.data(), key.data()),
              0);
    Bytes in_place = pt;
    in_place.resize(c.len + 16);
    ASSERT_TRUE(xchacha_seal(key_of(key), nonce_of(nonce), ad, std::span(in_place.data(), c.len), in_place));
    EXPECT_TRUE(in_place == want);
    Bytes opened(c.len);
    ASSERT_TRUE(xchacha_open(key_of(key), nonce_of(nonce), ad, want, opened));
    EXPECT_TRUE(opened == pt);
  }
}

// A flipped bit anywhere (ciphertext, tag, associated data, nonce, key) fails, and leaves no
// decrypted bytes in the output.
TEST(Xchacha, ForgeriesFailWithoutPlaintext) {
  Bytes key = pseudo_random_bytes(32, 40);
  Bytes nonce = pseudo_random_bytes(24, 41);
  Bytes ad = pseudo_random_bytes(32, 42);
  const Bytes pt = pseudo_random_bytes(5000, 43);
  Bytes sealed(pt.size() + 16);
  ASSERT_TRUE(xchacha_seal(key_of(key), nonce_of(nonce), ad, pt, sealed));
  for (Bytes* target : {&sealed, &ad, &nonce, &key}) {
    for (std::size_t at : {std::size_t{0}, target->size() - 1}) {
      (*target)[at] ^= 0x01;
      Bytes out(pt.size(), 0xAA);
      EXPECT_FALSE(xchacha_open(key_of(key), nonce_of(nonce), ad, sealed, out));
      EXPECT_EQ(out, Bytes(pt.size(), 0));
      (*target)[at] ^= 0x01;
    }
  }
  Bytes out(pt.size());
  EXPECT_TRUE(xchacha_open(key_of(key), nonce_of(nonce), ad, sealed, out));
}

}  // namespace
}  // namespace carrivo::stream
