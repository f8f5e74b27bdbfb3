// Helpers for the stream tests and the reader's fuzz target: deterministic data, and a backup file
// assembled piece by piece from the format's primitives, so that damaged but well-sealed files can
// be built on purpose.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/stream/format.hpp"
#include "support/pseudo_random.hpp"

namespace carrivo::stream::testing {

using Bytes = std::vector<std::uint8_t>;

using carrivo::testing::pseudo_random_bytes;

inline StreamKeys make_keys(std::uint8_t data_byte, std::uint8_t manifest_byte) {
  StreamKeys k;
  for (std::size_t i = 0; i < 32; ++i) {
    k.data_key.data()[i] = data_byte;
    k.manifest_key.data()[i] = manifest_byte;
  }
  return k;
}

// One zstd frame (level 3, with a checksum unless told otherwise) of `in`.
inline Bytes zstd_frame(std::span<const std::uint8_t> in, bool checksum = true) {
  struct Free {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
  };
  thread_local std::unique_ptr<ZSTD_CCtx, Free> c(ZSTD_createCCtx());
  ZSTD_CCtx_reset(c.get(), ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(c.get(), ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(c.get(), ZSTD_c_checksumFlag, checksum ? 1 : 0);
  Bytes out(ZSTD_compressBound(in.size()));
  const std::size_t n = ZSTD_compress2(c.get(), out.data(), out.size(), in.data(), in.size());
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

inline Bytes cat(Bytes a, std::span<const std::uint8_t> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Cuts a data plaintext by the writer's rule: full chunks while more than one chunk remains.
inline std::vector<Bytes> cut_into_chunks(std::span<const std::uint8_t> plain) {
  std::vector<Bytes> chunks;
  std::size_t at = 0;
  while (plain.size() - at > CHUNK_SIZE) {
    chunks.emplace_back(plain.begin() + static_cast<std::ptrdiff_t>(at),
                        plain.begin() + static_cast<std::ptrdiff_t>(at + CHUNK_SIZE));
    at += CHUNK_SIZE;
  }
  chunks.emplace_back(plain.begin() + static_cast<std::ptrdiff_t>(at), plain.end());
  return chunks;
}

struct Crafted {
  Bytes file;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> data_chunks;  // offset, sealed length
};

// Seals `chunk_plaintexts` as the data stream (the last one final) and `manifest_plain` (already
// compressed, or any bytes) as the manifest stream; the trailer states `chunk_count` when given.
// `sealed_data_edit` may rearrange the sealed data chunks before they are laid out.
inline Crafted craft_backup(const StreamKeys& keys, const std::vector<Bytes>& chunk_plaintexts,
                            std::span<const std::uint8_t> manifest_plain,
                            std::optional<std::uint32_t> chunk_count = std::nullopt,
                            const std::function<void(std::vector<Bytes>&)>& sealed_data_edit = {},
                            Bytes data_tail = {}) {
  const NoncePrefix prefix = random_nonce_prefix();
  const HeaderBytes header = build_header(prefix);
  const Digest digest = header_digest(header);
  ChunkCipher data(keys.data_key, prefix);
  std::vector<Bytes> sealed;
  for (std::size_t i = 0; i < chunk_plaintexts.size(); ++i) {
    Bytes s(chunk_plaintexts[i].size() + TAG_LEN);
    seal_chunk(data, i + 1 == chunk_plaintexts.size(), digest, chunk_plaintexts[i], s);
    sealed.push_back(std::move(s));
  }
  if (sealed_data_edit) sealed_data_edit(sealed);
  Crafted out;
  out.file.assign(header.begin(), header.end());
  for (const Bytes& s : sealed) {
    out.data_chunks.emplace_back(out.file.size(), s.size());
    out.file = cat(std::move(out.file), s);
  }
  out.file = cat(std::move(out.file), data_tail);

  StreamTrailer t;
  t.manifest_offset = out.file.size();
  const std::size_t pieces =
      manifest_plain.empty() ? 1 : (manifest_plain.size() + CHUNK_SIZE - 1) / CHUNK_SIZE;
  t.manifest_len = manifest_plain.size() + TAG_LEN * pieces;
  t.manifest_nonce_prefix = random_nonce_prefix();
  t.data_chunk_count = chunk_count.value_or(static_cast<std::uint32_t>(sealed.size()));
  const ManifestAd ad = manifest_associated_data(digest, t.manifest_offset, t.manifest_len,
                                                 t.manifest_nonce_prefix, t.data_chunk_count);
  ChunkCipher m(keys.manifest_key, t.manifest_nonce_prefix);
  for (std::size_t i = 0; i < pieces; ++i) {
    const std::size_t from = i * CHUNK_SIZE;
    const std::size_t len = std::min(manifest_plain.size() - from, CHUNK_SIZE);
    Bytes s(len + TAG_LEN);
    seal_chunk(m, i + 1 == pieces, ad, manifest_plain.subspan(from, len), s);
    out.file = cat(std::move(out.file), s);
  }
  const TrailerBytes tb = build_trailer(t);
  out.file = cat(std::move(out.file), tb);
  return out;
}

}  // namespace carrivo::stream::testing
