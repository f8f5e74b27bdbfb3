#include "core/restore/stage/download.hpp"

#include <fmt/format.h>

#include "core/restore/stage/archive_sink.hpp"
#include "core/stream/reader.hpp"

namespace carrivo::restore::stage {

namespace fs = platform::fs;
using client::FetchError;
using client::RemoteBackup;
using client::ServerClient;

namespace {

// The stream reader only sees I/O errors; when the server or the transport was behind a failure, the
// reader kept the client error, which says more (a 404 stays a 404).
RestoreError stream_failure(RemoteBackup& backup, stream::StreamError e) {
  if (auto client_error = backup.take_client_error()) return RestoreError::client(std::move(*client_error));
  return RestoreError::stream(std::move(e));
}

}  // namespace

std::expected<StagedDownload, RestoreError> download_to_staging(RemoteBackup& backup, const fs::Path& staging,
                                                                const ProgressCallback& progress,
                                                                const stream::StreamKeys& keys,
                                                                const CancelView& cancel) {
  // Whatever an earlier pass left is removed; a removal that fails shows in the creation below.
  (void)fs::remove_all(staging);
  if (auto r = fs::create_dir(staging, fs::Access::OwnerOnly); !r)
    return std::unexpected(RestoreError::io(r.error()));
  if (progress) progress(DownloadProgress::reading_manifest());

  auto opened = stream::open_backup_stream(backup, keys);
  if (!opened) return std::unexpected(stream_failure(backup, std::move(opened.error())));

  auto parsed = manifest::parse_manifest_json(opened->manifest_json);
  if (!parsed) return std::unexpected(RestoreError::manifest(std::move(parsed.error())));
  manifest::Manifest m = std::move(*parsed);
  // The data stream needs the text no more: it would double the manifest's share of the download.
  std::string().swap(opened->manifest_json);

  auto layout = validate_and_lay_out_staging(m, opened->data_chunk_count);
  if (!layout) return std::unexpected(std::move(layout.error()));

  // The manifest says what the download will write: a backup that cannot fit stops here, before
  // it fills the temp folder's volume. (A failure to read the free space leaves the disk to say.)
  if (auto free = fs::free_space(staging); free && *free < m.archive_len)
    return std::unexpected(RestoreError::io(platform::IoError::of_kind(
        platform::IoKind::StorageFull,
        fmt::format("not enough free space: the backup holds {} bytes, the temp folder {} has {} bytes free",
                    m.archive_len, fs::path_to_utf8(staging.parent_path()), *free))));

  auto sink = create_item_folders(staging, m, *layout, progress);
  if (!sink) return std::unexpected(RestoreError::io(std::move(sink.error())));
  sink->stop_when(cancel);
  if (progress) progress(DownloadProgress::data(0, m.archive_len));

  if (auto r = stream::read_data_stream(backup, keys, *opened, m.archive_len, *sink); !r) {
    // A write that failed ended the pass: a range read ahead meanwhile may have failed as well, but
    // its bytes were never needed, and the disk's error is the one to report.
    if (sink->write_failed()) {
      (void)backup.take_client_error();
      return std::unexpected(RestoreError::stream(std::move(r.error())));
    }
    return std::unexpected(stream_failure(backup, std::move(r.error())));
  }
  if (auto r = finish_archive_sink(*sink); !r) return std::unexpected(RestoreError::io(std::move(r.error())));
  return StagedDownload{std::move(m), std::move(*layout)};
}

std::expected<StagedDownload, FetchError<RestoreError>> fetch_into_staging(const ServerClient& client,
                                                                           std::string_view backup_id,
                                                                           const fs::Path& staging,
                                                                           const ProgressCallback& progress,
                                                                           const stream::StreamKeys& keys,
                                                                           const CancelView& cancel) {
  return client::fetch_with_restart(client, backup_id, [&](RemoteBackup& backup) {
    return download_to_staging(backup, staging, progress, keys, cancel);
  });
}

}  // namespace carrivo::restore::stage
