/*
 * Turns the ticked items into one encrypted file on disk and later checks that the server holds
 * it. pack_and_encrypt sends the items through an archive writer, a stream writer and a file sink,
 * closes the file, then builds the summary lines from the finished manifest. The size it returns
 * is what check_size_limit and verify_upload work on. verify_upload compares the stored length and
 * the last bytes with the local file, so the blob must still exist, unchanged, when it runs.
 */
#include "core/backup/blob.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>

#include "core/client/remote_backup.hpp"
#include "core/pack/archive_writer.hpp"
#include "core/pack/scan_options.hpp"
#include "core/stream/format.hpp"
#include "core/stream/sink.hpp"
#include "core/stream/writer.hpp"
#include "core/text/display.hpp"
#include "core/text/text.hpp"
#include "platform/fs.hpp"

namespace carrivo::backup {

namespace fs = platform::fs;
using Kind = BackupError::Kind;

namespace {

// Length of the tail compared after an upload. A blob shorter than this is refused first, because
// the unsigned `size - kTrailerBytes` would wrap round to a huge offset.
constexpr std::size_t kTrailerBytes = 48;
// Warnings raised while packing that the summary shows of a non-secret item; the rest are counted.
constexpr std::size_t kShownPackWarnings = 5;

}  // namespace

std::expected<PackOutcome, BackupError> pack_and_encrypt(std::vector<pack::PackedItem> items, const kdf::Keys& keys,
                                                         const std::filesystem::path& blob) {
  PackOutcome out;
  // Warning counts by item name, taken now because the items are moved into write_archive below.
  // They later separate warnings already listed from those raised while packing. Should a name
  // occur twice, emplace keeps the first count.
  std::map<std::string, std::size_t> warnings_before;
  for (const auto& item : items) {
    warnings_before.emplace(item.name, item.warnings.size());
    if (item.secret) {
      if (!item.warnings.empty()) {
        out.warning_lines.push_back(fmt::format("{}: {} warnings (details not shown for secret items)",
                                                text::display_text(item.name), item.warnings.size()));
      }
    } else {
      for (const auto& w : item.warnings) {
        out.warning_lines.push_back(fmt::format("{}: {}", text::display_text(item.name), text::display_text(w)));
      }
    }
    out.item_lines.push_back(fmt::format("{} ({})", text::display_text(item.name), text::format_mib(item.size)));
  }

  // The file is open to its owner alone, and whatever an earlier file of this name held is cut
  // off.
  auto file = fs::File::open(blob, fs::OpenMode::CreateTruncate, fs::Access::OwnerOnly);
  if (!file) return std::unexpected(BackupError(Kind::PendingBlob, "cannot create the pending blob", file.error()));
  stream::FileSink sink(std::move(*file));
  // Copies of the keys, wiped when they go out of scope.
  const stream::StreamKeys stream_keys = stream::stream_keys(keys);
  // The writer puts its output into `sink`, so the sink has to outlive it, and the file is taken
  // back from the sink only after finish_stream.
  auto writer = stream::create_stream_writer(sink, stream_keys);
  if (!writer) return std::unexpected(BackupError::passing_on(Kind::PendingBlob, writer.error()));

  auto manifest = pack::write_archive(std::move(items), pack::default_scan_options(), *writer);
  if (!manifest) return std::unexpected(BackupError(Kind::Pack, "packing failed", manifest.error()));

  std::uint64_t chunks = 0;
  std::uint64_t archive_len = 0;
  // The chunk count and archive length are final only when the stream ends, so the manifest text
  // is built in this callback. Both are also kept in locals, to be set in the returned manifest
  // afterwards.
  auto finished = stream::finish_stream(
      std::move(*writer), [&](std::uint32_t c, std::uint64_t len) -> stream::ManifestResult {
        chunks = c;
        archive_len = len;
        return manifest::serialize_manifest_text(*manifest, c, len);
      });
  if (!finished) {
    // Finishing can fail in two ways: the callback could not build the manifest text, or the
    // stream itself failed.
    if (const auto* failure = std::get_if<stream::ManifestFailure>(&finished.error())) {
      return std::unexpected(
          BackupError(Kind::Manifest, fmt::format("cannot build the manifest: {}", failure->error.message())));
    }
    return std::unexpected(
        BackupError::passing_on(Kind::PendingBlob, std::get<stream::StreamError>(finished.error())));
  }
  auto closed = sink.into_file();
  if (!closed) return std::unexpected(BackupError::passing_on(Kind::PendingBlob, closed.error()));
  // On disk before an upload session names it: an upload continued after a power loss must not send
  // what the system never wrote (a file of the right length whose tail reads as zeros).
  if (auto s = closed->sync(); !s) return std::unexpected(BackupError::passing_on(Kind::PendingBlob, s.error()));
  if (auto c = closed->close(); !c) return std::unexpected(BackupError::passing_on(Kind::PendingBlob, c.error()));
  // Measured after the close, so the size covers everything that was written, not just the items'
  // own bytes.
  auto info = fs::status(blob);
  if (!info) return std::unexpected(BackupError::passing_on(Kind::PendingBlob, info.error()));
  out.blob_size = info->size;

  manifest->data_chunks = chunks;
  manifest->archive_len = archive_len;
  for (const auto& item : manifest->items) {
    const auto before = warnings_before.find(item.name);
    const std::size_t e = before == warnings_before.end() ? 0 : before->second;
    // Nothing new for this item. Skipping it here also keeps the subtractions below from going
    // under zero.
    if (item.warnings.size() <= e) continue;
    // A file that could not be read (one another program keeps locked) is missing from the backup:
    // the user learns its name now, not at the restore. A secret item's warnings stay unshown.
    std::size_t shown = e;
    // For an item with 2 warnings before packing and 9 after, indexes 2 to 6 are shown and `shown`
    // ends at 7, leaving 2 to be counted. For a secret item `shown` stays at `e`, so all the new
    // ones are only counted.
    if (!item.secret) {
      for (; shown < item.warnings.size() && shown - e < kShownPackWarnings; ++shown) {
        out.warning_lines.push_back(
            fmt::format("{}: {}", text::display_text(item.name), text::display_text(item.warnings[shown])));
      }
    }
    if (item.warnings.size() > shown) {
      out.warning_lines.push_back(fmt::format("{}: {} more warnings raised while packing",
                                              text::display_text(item.name), item.warnings.size() - shown));
    }
  }
  out.manifest = std::move(*manifest);
  return out;
}

std::expected<void, BackupError> check_size_limit(std::uint64_t size) {
  // The limit itself still passes; one byte more is refused.
  if (size <= kMaxBlobSize) return {};
  return std::unexpected(BackupError(Kind::TooLarge, fmt::format(
      "the encrypted backup is {} which is over the {} limit; nothing was uploaded. Remove large folders and try "
      "again",
      text::format_mib(size), text::format_mib(kMaxBlobSize))));
}

std::expected<void, BackupError> verify_upload(const client::ServerClient& client, std::string_view lookup_id,
                                               const std::filesystem::path& blob, std::uint64_t size) {
  if (size < kTrailerBytes) return std::unexpected(BackupError(Kind::Verify, "the local blob is too small to verify"));
  auto file = fs::File::open(blob, fs::OpenMode::Read);
  if (!file) return std::unexpected(
        BackupError(Kind::Verify, "cannot open the local blob to verify the upload", file.error()));
  std::array<std::uint8_t, kTrailerBytes> local{};
  // For a blob of 100 bytes this reads from offset 52 to the end.
  if (auto r = file->read_exact_at(size - kTrailerBytes, local); !r) {
    return std::unexpected(BackupError::passing_on(Kind::Verify, r.error()));
  }

  auto remote = client::new_remote_backup(client, lookup_id);
  const auto cannot_read = [](const platform::IoError& e) {
    return BackupError(Kind::Verify, "cannot read the stored backup to verify the upload", e);
  };
  auto stored_len = remote.remote_len();
  if (!stored_len) return std::unexpected(cannot_read(stored_len.error()));
  // Lengths are compared before any content: in a longer stored file, the range read below would
  // not be its end.
  if (*stored_len != size) {
    return std::unexpected(BackupError(
        Kind::Verify,
        fmt::format("VERIFICATION FAILED: the stored backup is {} bytes but the upload was {} bytes. Do not rely on "
                    "this backup; run the update again",
                    *stored_len, size)));
  }
  auto tail = remote.read_range(size - kTrailerBytes, kTrailerBytes);
  if (!tail) return std::unexpected(cannot_read(tail.error()));
  // The size test must come first: std::equal runs over `tail`, so a longer one would read past
  // `local` and a shorter one could match by its beginning alone.
  if (tail->size() != kTrailerBytes || !std::equal(tail->begin(), tail->end(), local.begin())) {
    return std::unexpected(BackupError(
        Kind::Verify, "VERIFICATION FAILED: the end of the stored backup differs from what was uploaded. Do not rely on "
                   "this backup; run the update again"));
  }
  return {};
}

}  // namespace carrivo::backup
