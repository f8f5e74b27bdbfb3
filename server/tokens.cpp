/*
 * Turns bytes into lowercase hex, draws random names, computes SHA-256 in steps and decides
 * whether a bearer token belongs to a stored verifier. The hash class has two bodies, chosen at
 * build time, that give the same digest for the same bytes. token_matches decodes the token,
 * hashes it with libsodium directly and compares the result with the decoded verifier, so it does
 * not depend on which body was built. A Sha256 object takes its updates first, then one
 * hex_digest.
 */
#include "tokens.hpp"

#include <sodium.h>
#if defined(CARRIVO_SERVER_SHA256_OPENSSL)
#include <openssl/evp.h>
#endif

#include <cstdlib>

namespace carrivo::server {

#if !defined(CARRIVO_SERVER_SHA256_OPENSSL)
// The header reserves 128 raw bytes for libsodium's state, which the methods below reach by a
// cast. A larger state would overrun them, so the build stops instead.
static_assert(sizeof(crypto_hash_sha256_state) <= 128);
#endif

std::string hex(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  return hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

#if defined(CARRIVO_SERVER_SHA256_OPENSSL)
// libcrypto fails these calls only when memory runs out.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(const void* data, std::size_t n) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n) != 1) std::abort();
}

std::string Sha256::hex_digest() {
  unsigned char out[crypto_hash_sha256_BYTES];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &len) != 1 || len != sizeof out) std::abort();
  return hex(out, sizeof out);
}
#else
Sha256::Sha256() { crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(state_)); }

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t n) {
  crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_),
                            static_cast<const unsigned char*>(data), n);
}

std::string Sha256::hex_digest() {
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(state_), out);
  return hex(out, sizeof out);
}
#endif

bool token_matches(std::string_view authorization, std::string_view verifier) {
  // The scheme name is case-insensitive (RFC 7235); the token itself is not.
  constexpr std::string_view kPrefix = "bearer ";
  if (authorization.size() < kPrefix.size() || !is_lower_hex(verifier, 64)) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    const char ch = authorization[i];
    if ((ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch) != kPrefix[i]) return false;
  }
  const std::string_view text = authorization.substr(kPrefix.size());
  // 32 raw bytes are 256 bits and unpadded base64 carries 6 bits a character, so a token takes
  // exactly 43 characters; 42 would hold only 252 bits.
  if (text.size() != 43) return false;
  unsigned char token[32] = {};
  std::size_t len = 0;
  const char* end = nullptr;
  // Because an end pointer is passed, libsodium reports success even when it stops early at a
  // foreign character, so the length and the end position are checked as well. A failure does not
  // return here: the hash and the comparison still run, and decoded settles the result at the end.
  const bool decoded = sodium_base642bin(token, sizeof token, text.data(), text.size(), nullptr, &len, &end,
                                         sodium_base64_VARIANT_URLSAFE_NO_PADDING) == 0 &&
                       len == sizeof token && end == text.data() + text.size();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, token, sizeof token);
  sodium_memzero(token, sizeof token);
  unsigned char expected[crypto_hash_sha256_BYTES];
  std::size_t expected_len = 0;
  if (sodium_hex2bin(expected, sizeof expected, verifier.data(), verifier.size(), nullptr, &expected_len,
                     nullptr) != 0 ||
      expected_len != sizeof expected) {
    return false;
  }
  // The single & joins the two results without the short-circuit branch that && would add.
  return (sodium_memcmp(digest, expected, sizeof digest) == 0) & decoded;
}

bool is_backup_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

bool is_lower_hex(std::string_view s, std::size_t len) {
  return s.size() == len && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace carrivo::server
