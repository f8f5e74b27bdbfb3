// Hashes, random names and the bearer-token check of the stand-in server.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace carrivo::server {

std::string hex(const unsigned char* data, std::size_t n);
std::string random_hex(std::size_t bytes);

// Incremental SHA-256: libcrypto's (SHA-NI, several times libsodium's portable code, which bounded
// part uploads) where it is linked, libsodium's otherwise. The state is kept opaque here.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t n);
  std::string hex_digest();

 private:
#if defined(CARRIVO_SERVER_SHA256_OPENSSL)
  void* ctx_ = nullptr;
#else
  alignas(16) unsigned char state_[128];
#endif
};

// Checks an Authorization header value against a stored verifier (lowercase hex of the SHA-256 of
// the 32 raw token bytes), in constant time. The token never leaves this function.
bool token_matches(std::string_view authorization, std::string_view verifier);

bool is_backup_id(std::string_view id);
bool is_lower_hex(std::string_view s, std::size_t len);

}  // namespace carrivo::server
