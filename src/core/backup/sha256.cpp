/*
 * Hashes a span of bytes in one call, with the library that CARRIVO_SHA256_OPENSSL selects at
 * build time; either way the result is the same 32 bytes.
 */
#include "core/backup/sha256.hpp"

#if defined(CARRIVO_SHA256_OPENSSL)
#include <openssl/evp.h>
#else
#include <sodium.h>
#endif

#include <cstdlib>

#include "core/text/text.hpp"

namespace carrivo::backup {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> out{};
#if defined(CARRIVO_SHA256_OPENSSL)
  unsigned int len = 0;
  // Any result but 1 is a failure; stopping here keeps the zero-filled `out` from being passed on
  // as a hash.
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32)
    std::abort();  // only on memory exhaustion inside libcrypto
#else
  crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
#endif
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  const auto d = sha256(bytes);
  return text::hex_encode(d);
}

}  // namespace carrivo::backup
