// The archive writer reads every file that packing recorded and writes its bytes into the stream
// writer, back to back in item and entry order, and returns the Manifest that says where each
// file's bytes lie. Files that changed or could not be read become warnings on their item; the
// manifest always describes exactly the bytes that went into the archive.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "core/manifest/manifest.hpp"
#include "core/pack/pack.hpp"
#include "platform/io_error.hpp"

namespace carrivo::stream {
class StreamWriter;
}

namespace carrivo::pack {

// A file up to this size is read whole before any of it is written, which reveals a file that
// grew or shrank; a larger one is streamed block by block.
inline constexpr std::uint64_t kWholeReadLimit = 33554432;
inline constexpr std::size_t kReadBlock = 1048576;

// Takes all of the bytes or fails.
using ArchiveWrite = std::function<platform::IoStatus(std::span<const std::uint8_t>)>;

// Consumes the items; only the cancel flag of the options is read. On an error the writer holds
// a partial archive that no manifest describes.
std::expected<manifest::Manifest, PackError> write_archive(std::vector<PackedItem> items,
                                                           const ScanOptions& options,
                                                           stream::StreamWriter& writer);

// The same over any byte sink that accepts all it is given or fails (tests, measurements).
std::expected<manifest::Manifest, PackError> write_archive_to(std::vector<PackedItem> items,
                                                              const ScanOptions& options,
                                                              const ArchiveWrite& write);

}  // namespace carrivo::pack
