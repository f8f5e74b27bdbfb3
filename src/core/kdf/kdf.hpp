// Key derivation: a backup code becomes its lookup id, data key, manifest key and write token
// (Argon2id, then HKDF-SHA256 expansions), plus the texts derived from the token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/code/code.hpp"
#include "core/error/message.hpp"
#include "core/secret/secret.hpp"

namespace carrivo::kdf {

// What a code gives. Move-only; wiped when released (drop_keys).
struct Keys {
  std::string lookup_id;  // 32 lowercase hex characters: the backup's id on the server
  SecretArray<32> data_key;
  SecretArray<32> manifest_key;
  SecretArray<32> write_token;

  Keys() = default;
  Keys(Keys&& o) noexcept;
  Keys& operator=(Keys&& o) noexcept;
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;
  ~Keys();
};

class KdfError {
 public:
  enum class Kind { Argon2, Hkdf };

  explicit KdfError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  // "key derivation failed" / "key expansion failed".
  std::string message() const;
  // The bare variant name.
  std::string_view debug_name() const;

  bool operator==(const KdfError&) const = default;

 private:
  Kind kind_;
};

// The salt text; only its SHA-256 is used.
inline constexpr std::string_view kSaltText = "carrivo.kdf.seed.01";
inline constexpr std::string_view kLabelId = "cv1/id";
inline constexpr std::string_view kLabelDataKey = "cv1/data-key";
inline constexpr std::string_view kLabelManifestKey = "cv1/manifest-key";
inline constexpr std::string_view kLabelWriteToken = "cv1/write-token";
// Argon2id cost: 64 MiB, 3 passes, 1 lane.
inline constexpr std::uint32_t kArgon2MemoryKib = 65536;
inline constexpr std::uint32_t kArgon2Passes = 3;
inline constexpr std::uint32_t kArgon2Lanes = 1;

// The keys of a code (about 0.2 s and 64 MiB). The code is only read.
std::expected<Keys, KdfError> derive_keys(const code::Code& code);

// The bearer token of the server calls: base64url of the write token, no padding (43 characters).
std::string write_token_b64(const Keys& keys);
// The verifier: lowercase hex of SHA-256 over the 32 raw token bytes (64 characters).
std::string key_fingerprint(const Keys& keys);
// Wipes the id text and the three keys now; release does the same.
void drop_keys(Keys& keys) noexcept;

// HKDF-SHA256 (RFC 5869). An empty salt stands for 32 zero bytes.
SecretArray<32> hkdf_sha256_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm);
// Fills `out` (at most 255 * 32 bytes, else KdfError Hkdf).
std::expected<void, KdfError> hkdf_sha256_expand(std::span<const std::uint8_t, 32> prk,
                                                 std::span<const std::uint8_t> info,
                                                 std::span<std::uint8_t> out);

}  // namespace carrivo::kdf
