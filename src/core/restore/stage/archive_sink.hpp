// Lays out the checked items inside the staging folder and cuts the decrypted archive stream into the
// staged files. The archive is the file entries' bytes back to back in manifest order (the checks
// guarantee it), so the sink needs no offsets: it fills one pending file after the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/cancel/cancel.hpp"
#include "core/manifest/manifest.hpp"
#include "core/restore/stage/download_progress.hpp"
#include "core/restore/stage/staging_layout.hpp"
#include "core/stream/sink.hpp"
#include "platform/fs.hpp"
#include "platform/io_error.hpp"

namespace carrivo::restore::stage {

inline constexpr std::size_t kSinkBufferSize = 262144;

// A file that still awaits its bytes; without a path its bytes are read and dropped (a skipped entry).
struct PendingFile {
  std::optional<platform::fs::CompactPath> path;
  std::uint64_t size = 0;  // never 0
};

class ArchiveSink final : public stream::ByteSink {
 public:
  ArchiveSink(std::vector<PendingFile> pending_in_order, std::uint64_t archive_len,
              ProgressCallback progress);
  ~ArchiveSink() override;
  ArchiveSink(ArchiveSink&&) noexcept;
  ArchiveSink& operator=(ArchiveSink&&) noexcept;

  // Takes every byte or fails; a failure ends the data stream. From the first write on, the next
  // few files are created ahead on a worker (empty until their bytes come), so that making a file
  // goes on beside writing the one before.
  platform::IoResult<std::size_t> write(std::span<const std::uint8_t> bytes);
  platform::IoStatus write_all(std::span<const std::uint8_t> bytes) override {
    auto r = write(bytes);
    if (!r) {
      write_failed_ = true;
      return std::unexpected(std::move(r.error()));
    }
    return {};
  }
  // Set once a write_all failed: the data stream then ended because of this sink.
  bool write_failed() const { return write_failed_; }
  // After the data stream ended without error: every file complete and the length exact.
  platform::IoStatus finish();
  // Once `cancel` is set, every write fails (Interrupted), so that the download ends and closes the
  // file it was filling before anyone removes the staging folder.
  void stop_when(CancelView cancel) { cancel_ = std::move(cancel); }

  std::uint64_t received() const { return received_; }
  std::uint64_t archive_len() const { return archive_len_; }

 private:
  struct Nothing {};
  struct Discarding {};
  struct OpenFile {
    platform::fs::File file;
    platform::fs::Path path;
    std::vector<std::uint8_t> buffer;
  };

  platform::IoStatus open_next();
  platform::IoStatus flush_file(OpenFile& f);
  platform::IoStatus close_current();

  // The pending files in archive order and the worker that creates them ahead.
  class Files;

  std::unique_ptr<Files> files_;
  std::variant<Nothing, Discarding, OpenFile> current_;
  std::uint64_t remaining_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t archive_len_ = 0;
  ProgressCallback progress_;
  CancelView cancel_;
  // The write buffer, handed from each closed file to the next: one allocation for the whole run.
  std::vector<std::uint8_t> spare_buffer_;
  bool write_failed_ = false;
};

// Creates the item folders, entry folders and empty files of the staging folder, and returns the sink
// that receives every file with content. Created files are owner-only.
platform::IoResult<ArchiveSink> create_item_folders(const platform::fs::Path& staging,
                                                    const manifest::Manifest& manifest,
                                                    const StagingLayout& layout, ProgressCallback progress);

platform::IoResult<std::size_t> archive_sink_write(ArchiveSink& sink, std::span<const std::uint8_t> bytes);
platform::IoStatus finish_archive_sink(ArchiveSink& sink);

// The staged path of an entry: the staging folder, the item id, then the components of `p`.
platform::fs::Path staged_path(const platform::fs::Path& staging, const std::string& item_id,
                               const std::string& p);

}  // namespace carrivo::restore::stage
