/*
 * Computes SHA-256 digests, raw or as lower-case hex, with the library picked at build time:
 * libcrypto when CARRIVO_SHA256_OPENSSL is defined, libsodium otherwise.
 */
#include "core/client/sha256.hpp"

#if defined(CARRIVO_SHA256_OPENSSL)
#include <openssl/evp.h>
#else
#include <sodium.h>
#endif

#include <cstdlib>

namespace carrivo::client {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> out{};
#if defined(CARRIVO_SHA256_OPENSSL)
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32)
    std::abort();  // only on memory exhaustion inside libcrypto
#else
  crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
#endif
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto d = sha256(bytes);
  std::string out(64, '0');
  // Each byte fills two places, high half first: 0xA3 at index 1 writes 'a' to out[2] and '3' to
  // out[3].
  for (std::size_t i = 0; i < d.size(); ++i) {
    out[2 * i] = kDigits[d[i] >> 4];
    out[2 * i + 1] = kDigits[d[i] & 0x0F];
  }
  return out;
}

}  // namespace carrivo::client
