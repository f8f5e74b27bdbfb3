// The bytes of an encrypted backup file: header, trailer, chunk cipher (XChaCha20-Poly1305 with a
// prefix + counter + last-flag nonce), associated data, sizes and limits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "platform/invariant.hpp"
#include "core/kdf/kdf.hpp"
#include "core/secret/secret.hpp"
#include "core/stream/stream_error.hpp"

namespace carrivo::stream {

inline constexpr std::size_t HEADER_LEN = 32;
inline constexpr std::size_t TRAILER_LEN = 48;
inline constexpr std::size_t TAG_LEN = 16;
inline constexpr std::size_t NONCE_PREFIX_LEN = 19;
inline constexpr std::size_t CHUNK_SIZE = 1048576;
inline constexpr std::size_t SEALED_CHUNK_SIZE = CHUNK_SIZE + TAG_LEN;
inline constexpr std::uint64_t MANIFEST_MAX_BYTES = 67108864;
inline constexpr std::uint64_t MIN_FILE_LEN = HEADER_LEN + TRAILER_LEN;
inline constexpr std::uint64_t MIN_MANIFEST_LEN = TAG_LEN + 1;
inline constexpr std::size_t MANIFEST_AD_LEN = 71;
inline constexpr std::array<std::uint8_t, 4> MAGIC = {'C', 'V', 'B', 'K'};
inline constexpr std::uint8_t FORMAT_VERSION = 1;

using Key = SecretArray<32>;
using NoncePrefix = std::array<std::uint8_t, NONCE_PREFIX_LEN>;
using Digest = std::array<std::uint8_t, 32>;
using HeaderBytes = std::array<std::uint8_t, HEADER_LEN>;
using TrailerBytes = std::array<std::uint8_t, TRAILER_LEN>;
using ManifestAd = std::array<std::uint8_t, MANIFEST_AD_LEN>;

// The key pair handed to the writer and the readers; both keys are wiped when it is released.
struct StreamKeys {
  Key data_key;
  Key manifest_key;
};
// The stream pair of a code's keys (copies; the Keys stay with the caller).
StreamKeys stream_keys(const kdf::Keys& keys);

HeaderBytes build_header(const NoncePrefix& data_nonce_prefix);
// The data nonce prefix of a well-formed header, or BadFormat.
std::expected<NoncePrefix, StreamError> parse_header(std::span<const std::uint8_t> bytes);
Digest header_digest(std::span<const std::uint8_t> header);

struct StreamTrailer {
  std::uint64_t manifest_offset = 0;
  std::uint64_t manifest_len = 0;
  NoncePrefix manifest_nonce_prefix{};
  std::uint32_t data_chunk_count = 0;
};

TrailerBytes build_trailer(const StreamTrailer& t);
// Checks the magic and reserved bytes (BadFormat), then that the offsets fit a file of `file_len`
// bytes (Corrupt "inconsistent trailer").
std::expected<StreamTrailer, StreamError> parse_trailer(std::span<const std::uint8_t> bytes,
                                                        std::uint64_t file_len);

ManifestAd manifest_associated_data(const Digest& header_digest, std::uint64_t manifest_offset,
                                    std::uint64_t manifest_len, const NoncePrefix& manifest_nonce_prefix,
                                    std::uint32_t data_chunk_count);

// 19 bytes from the per-thread generator; drawn afresh for every stream.
NoncePrefix random_nonce_prefix();

// The state of one chunk stream. Sealing or opening the final chunk consumes it.
class ChunkCipher {
 public:
  ChunkCipher(const Key& key, const NoncePrefix& prefix);
  bool present() const { return present_; }
  std::uint32_t counter() const { return counter_; }

 private:
  friend bool seal_chunk(ChunkCipher&, bool, std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                         std::span<std::uint8_t>);
  friend std::expected<void, StreamError> open_chunk(ChunkCipher&, bool, std::span<const std::uint8_t>,
                                                     std::span<const std::uint8_t>, std::span<std::uint8_t>);
  std::array<std::uint8_t, 24> nonce(bool last) const;

  Key key_;
  NoncePrefix prefix_;
  std::uint32_t counter_ = 0;
  bool present_ = true;
};

ChunkCipher new_chunk_cipher(const Key& key, const NoncePrefix& prefix);

// Seals `plaintext` into `out` (plaintext length + 16 bytes; may be the same memory). False when a
// non-final chunk finds the counter exhausted or the primitive fails; the caller picks the error.
bool seal_chunk(ChunkCipher& cipher, bool last, std::span<const std::uint8_t> ad,
                std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
// Opens `sealed` into `out` (sealed length - 16 bytes). Every failure is Auth.
std::expected<void, StreamError> open_chunk(ChunkCipher& cipher, bool last, std::span<const std::uint8_t> ad,
                                            std::span<const std::uint8_t> sealed,
                                            std::span<std::uint8_t> out);

// Stops the process on a broken internal invariant (a programming error, never bad input).
using platform::invariant_failed;

}  // namespace carrivo::stream
