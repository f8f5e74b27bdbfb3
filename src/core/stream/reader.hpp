// Reads an encrypted backup file back through any BlobSource, in two passes: open (header, trailer,
// the whole manifest) and the data pass (chunks decrypted and decompressed as they stream by).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "core/stream/format.hpp"
#include "core/stream/sink.hpp"
#include "core/stream/source.hpp"
#include "core/stream/stream_error.hpp"

namespace carrivo::stream {

inline constexpr std::size_t READ_WINDOW_SIZE = 4 * SEALED_CHUNK_SIZE;
inline constexpr std::size_t DECOMPRESSED_BLOCK_SIZE = 262144;

struct OpenedBackup {
  std::string manifest_json;  // decrypted and decompressed, not parsed
  Digest header_digest{};
  std::uint64_t data_start = HEADER_LEN;
  std::uint64_t data_end = 0;  // the trailer's manifest_offset
  std::uint32_t data_chunk_count = 0;
};

// Checks length, header and trailer and returns the manifest; uses only the manifest key.
std::expected<OpenedBackup, StreamError> open_backup_stream(BlobSource& source, const StreamKeys& keys);

// Writes the archive into `sink`, checking the chunk sequence, the end of the frame and that exactly
// `expected_len` bytes come out; uses only the data key. After a failure the sink holds at most
// `expected_len` bytes, all of them from chunks that authenticated. The sink is only ever called on
// the calling thread; reading, decryption and decompression may run ahead of it on workers, a few
// blocks at most.
std::expected<void, StreamError> read_data_stream(BlobSource& source, const StreamKeys& keys,
                                                  const OpenedBackup& opened, std::uint64_t expected_len,
                                                  ByteSink& sink);

// Reads exactly out.size() bytes at `offset`: Io with the source's error, Corrupt "short range read"
// when another number of bytes came back.
std::expected<void, StreamError> read_exact_range(BlobSource& source, std::uint64_t offset,
                                                  std::span<std::uint8_t> out);

}  // namespace carrivo::stream
