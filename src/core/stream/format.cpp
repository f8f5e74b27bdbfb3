/*
 * Builds and parses the fixed header and trailer of a stream, and seals or opens its chunks under
 * counted nonces. A ChunkCipher carries the key, the nonce prefix and the counter; seal_chunk and
 * open_chunk advance it, so chunks must be opened in the order they were sealed, and the chunk
 * marked last ends the cipher. Integers are little-endian in the trailer and the associated data,
 * but the counter in the nonce is big-endian. Bad input gives a StreamError, while a caller's
 * misuse of a cipher goes to invariant_failed.
 */
#include "core/stream/format.hpp"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/stream/aead.hpp"
#include "platform/random.hpp"

namespace carrivo::stream {

namespace {

// Writes the lowest byte first whatever the host's order: 0x0102 becomes 02 01 and six zeros.
void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  // Starts at the highest byte, so each shift makes room for the next lower one; the inverse of
  // put_u64.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint32_t get_u32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// sodium_init picks the vectorised ChaCha20 and Poly1305 code; without it the slow reference code runs.
void ensure_sodium() {
  // A function-local static is initialised once even when several threads make their first cipher
  // together.
  static const bool ready = [] {
    if (sodium_init() < 0) invariant_failed("libsodium initialised");
    return true;
  }();
  (void)ready;
}

}  // namespace

StreamKeys stream_keys(const kdf::Keys& keys) {
  return StreamKeys{keys.data_key.clone(), keys.manifest_key.clone()};
}

HeaderBytes build_header(const NoncePrefix& data_nonce_prefix) {
  // Zeroing the whole header first leaves bytes 5 to 7 and 27 to 31 at the zero that parse_header
  // insists on.
  HeaderBytes h{};
  std::memcpy(h.data(), MAGIC.data(), MAGIC.size());
  h[4] = FORMAT_VERSION;
  std::memcpy(h.data() + 8, data_nonce_prefix.data(), NONCE_PREFIX_LEN);
  return h;
}

std::expected<NoncePrefix, StreamError> parse_header(std::span<const std::uint8_t> bytes) {
  // The length is tested first because the reads below index up to byte 31.
  if (bytes.size() != HEADER_LEN || std::memcmp(bytes.data(), MAGIC.data(), MAGIC.size()) != 0)
    return std::unexpected(StreamError::bad_format("bad header magic"));
  if (bytes[4] != FORMAT_VERSION) return std::unexpected(StreamError::bad_format("unsupported version"));
  for (std::size_t i : {5u, 6u, 7u, 27u, 28u, 29u, 30u, 31u}) {
    if (bytes[i] != 0)
      return std::unexpected(StreamError::bad_format("nonzero flags or reserved bytes in header"));
  }
  NoncePrefix prefix;
  std::memcpy(prefix.data(), bytes.data() + 8, NONCE_PREFIX_LEN);
  return prefix;
}

Digest header_digest(std::span<const std::uint8_t> header) {
  Digest d;
  crypto_hash_sha256(d.data(), header.data(), header.size());
  return d;
}

TrailerBytes build_trailer(const StreamTrailer& t) {
  // Offset at 0, length at 8, nonce prefix at 16, chunk count at 40, magic at 44; bytes 35 to 39
  // stay zero and parse_trailer checks that.
  TrailerBytes b{};
  put_u64(b.data(), t.manifest_offset);
  put_u64(b.data() + 8, t.manifest_len);
  std::memcpy(b.data() + 16, t.manifest_nonce_prefix.data(), NONCE_PREFIX_LEN);
  put_u32(b.data() + 40, t.data_chunk_count);
  std::memcpy(b.data() + 44, MAGIC.data(), MAGIC.size());
  return b;
}

std::expected<StreamTrailer, StreamError> parse_trailer(std::span<const std::uint8_t> bytes,
                                                        std::uint64_t file_len) {
  if (bytes.size() != TRAILER_LEN || std::memcmp(bytes.data() + 44, MAGIC.data(), MAGIC.size()) != 0)
    return std::unexpected(StreamError::bad_format("bad trailer magic"));
  for (std::size_t i = 35; i < 40; ++i) {
    if (bytes[i] != 0) return std::unexpected(StreamError::bad_format("nonzero reserved bytes in trailer"));
  }
  StreamTrailer t;
  t.manifest_offset = get_u64(bytes.data());
  t.manifest_len = get_u64(bytes.data() + 8);
  std::memcpy(t.manifest_nonce_prefix.data(), bytes.data() + 16, NONCE_PREFIX_LEN);
  t.data_chunk_count = get_u32(bytes.data() + 40);
  // The two comparisons against the maximum come before the sums they protect: an offset of 2^64 -
  // 1 with a length of 17 would otherwise wrap to 16. The last one demands that header side,
  // manifest and trailer fill the file exactly, with no gap or extra bytes.
  const bool fits =
      t.manifest_offset >= HEADER_LEN && t.manifest_len >= MIN_MANIFEST_LEN &&
      t.manifest_len <= MANIFEST_MAX_BYTES &&
      t.manifest_offset <= std::numeric_limits<std::uint64_t>::max() - t.manifest_len &&
      t.manifest_offset + t.manifest_len <= std::numeric_limits<std::uint64_t>::max() - TRAILER_LEN &&
      file_len == t.manifest_offset + t.manifest_len + TRAILER_LEN;
  if (!fits) return std::unexpected(StreamError::corrupt("inconsistent trailer"));
  return t;
}

ManifestAd manifest_associated_data(const Digest& digest, std::uint64_t manifest_offset,
                                    std::uint64_t manifest_len, const NoncePrefix& manifest_nonce_prefix,
                                    std::uint32_t data_chunk_count) {
  // Packed without the trailer's gap: the prefix ends at byte 66 and the count starts at 67.
  // Passed as `ad`, it ties the manifest to these values, so a change to one of them makes opening
  // fail.
  ManifestAd ad{};
  std::memcpy(ad.data(), digest.data(), digest.size());
  put_u64(ad.data() + 32, manifest_offset);
  put_u64(ad.data() + 40, manifest_len);
  std::memcpy(ad.data() + 48, manifest_nonce_prefix.data(), NONCE_PREFIX_LEN);
  put_u32(ad.data() + 67, data_chunk_count);
  return ad;
}

NoncePrefix random_nonce_prefix() {
  NoncePrefix p;
  std::size_t i = 0;
  while (i < p.size()) {
    std::uint64_t r = platform::thread_random_u64();
    // Each draw supplies up to eight bytes; a prefix of 19 takes three draws and uses three bytes
    // of the last.
    for (int b = 0; b < 8 && i < p.size(); ++b, ++i) p[i] = static_cast<std::uint8_t>(r >> (8 * b));
  }
  return p;
}

ChunkCipher::ChunkCipher(const Key& key, const NoncePrefix& prefix) : key_(key.clone()), prefix_(prefix) {
  ensure_sodium();
}

ChunkCipher new_chunk_cipher(const Key& key, const NoncePrefix& prefix) { return ChunkCipher(key, prefix); }

std::array<std::uint8_t, 24> ChunkCipher::nonce(bool last) const {
  std::array<std::uint8_t, 24> n{};
  std::memcpy(n.data(), prefix_.data(), NONCE_PREFIX_LEN);
  // Counter 258 gives the bytes 00 00 01 02. The final byte sets the last chunk apart, so a stream
  // cut short at an earlier chunk does not open as complete.
  n[19] = static_cast<std::uint8_t>(counter_ >> 24);
  n[20] = static_cast<std::uint8_t>(counter_ >> 16);
  n[21] = static_cast<std::uint8_t>(counter_ >> 8);
  n[22] = static_cast<std::uint8_t>(counter_);
  n[23] = last ? 1 : 0;
  return n;
}

bool seal_chunk(ChunkCipher& cipher, bool last, std::span<const std::uint8_t> ad,
                std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
  if (!cipher.present_) invariant_failed("encryptor present");
  if (out.size() != plaintext.size() + TAG_LEN) invariant_failed("sealed buffer sized to the chunk");
  // The highest counter value is left for a last chunk. Going on from it would wrap to 0 and
  // repeat a nonce under the same key.
  if (!last && cipher.counter_ == std::numeric_limits<std::uint32_t>::max()) return false;
  const auto nonce = cipher.nonce(last);
  // Cleared before sealing, so even a failed last chunk ends the cipher and its nonce is not used
  // again.
  if (last) cipher.present_ = false;
  if (!xchacha_seal(cipher.key_.span(), nonce, ad, plaintext, out)) return false;
  if (last)
    cipher.key_.wipe();
  else
    ++cipher.counter_;
  return true;
}

std::expected<void, StreamError> open_chunk(ChunkCipher& cipher, bool last, std::span<const std::uint8_t> ad,
                                            std::span<const std::uint8_t> sealed,
                                            std::span<std::uint8_t> out) {
  if (!cipher.present_) invariant_failed("decryptor present");
  // Too short to hold a tag is a fault of the data, so it is an error and not an invariant; it
  // also keeps the subtraction below from wrapping.
  if (sealed.size() < TAG_LEN) return std::unexpected(StreamError::auth());
  if (out.size() != sealed.size() - TAG_LEN) invariant_failed("plaintext buffer sized to the chunk");
  // seal_chunk refuses this position too, so no chunk it sealed is turned away here.
  if (!last && cipher.counter_ == std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(StreamError::auth());
  const auto nonce = cipher.nonce(last);
  if (last) cipher.present_ = false;
  const bool opened = xchacha_open(cipher.key_.span(), nonce, ad, sealed, out);
  // The key goes whether or not the last chunk opened.
  if (last) cipher.key_.wipe();
  if (!opened) return std::unexpected(StreamError::auth());
  // Reached only after a successful open, so a failed chunk leaves the counter where it was.
  if (!last) ++cipher.counter_;
  return {};
}

}  // namespace carrivo::stream
