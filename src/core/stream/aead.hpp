// XChaCha20-Poly1305 (IETF) for the chunk cipher: libcrypto's ChaCha20-Poly1305 keyed with the
// HChaCha20 subkey where libcrypto is linked (about two and a half times libsodium's speed here),
// libsodium's own construction elsewhere. Both give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace carrivo::stream {

inline constexpr std::size_t XCHACHA_KEY_LEN = 32;
inline constexpr std::size_t XCHACHA_NONCE_LEN = 24;
inline constexpr std::size_t XCHACHA_TAG_LEN = 16;

// Seals `plaintext` into `out` (plaintext length + 16; may be the same memory). False when the
// primitive fails.
bool xchacha_seal(std::span<const std::uint8_t, XCHACHA_KEY_LEN> key,
                  std::span<const std::uint8_t, XCHACHA_NONCE_LEN> nonce, std::span<const std::uint8_t> ad,
                  std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);

// Opens `sealed` (at least 16 bytes) into `out` (sealed length - 16). False on any failure, and then
// `out` holds no plaintext.
bool xchacha_open(std::span<const std::uint8_t, XCHACHA_KEY_LEN> key,
                  std::span<const std::uint8_t, XCHACHA_NONCE_LEN> nonce, std::span<const std::uint8_t> ad,
                  std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out);

}  // namespace carrivo::stream
