/*
 * Gives one restore download a folder of its own below the base, then either hands that folder to
 * the caller with the manifest and skip lists, or removes it and returns the error. A guard covers
 * the folder until the outcome is known, so an exception from the callback or the download removes
 * it too. The base stays either way.
 */
#include "core/restore/stage/stage_backup.hpp"

#include "core/restore/stage/download.hpp"
#include "core/restore/stage/staging_folder.hpp"
#include "core/stream/format.hpp"

namespace carrivo::restore::stage {

namespace fs = platform::fs;

namespace {

// Removes the run's folder when staging is left by an exception; disarmed on the normal roads.
class FolderGuard {
 public:
  explicit FolderGuard(fs::Path p) : path_(std::move(p)) {}
  ~FolderGuard() {
    if (armed_) (void)fs::remove_all(path_);
  }
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;
  void disarm() { armed_ = false; }

 private:
  fs::Path path_;
  bool armed_ = true;
};

}  // namespace

std::expected<StagedBackup, RestoreError> stage_backup(const client::ServerClient& client,
                                                       const kdf::Keys& keys, const fs::Path& base,
                                                       const ProgressCallback& progress,
                                                       const FolderCreated& created, const CancelView& cancel) {
  if (auto r = create_staging_base(base); !r) return std::unexpected(RestoreError::io(std::move(r.error())));
  auto folder = create_run_staging_folder(base);
  if (!folder) return std::unexpected(RestoreError::io(std::move(folder.error())));
  // Keeps its own copy of the path, and is armed before the callback, which may throw.
  FolderGuard guard(*folder);
  if (created) created(*folder);

  // The lambda's scope ends the stream keys' life with the download.
  auto fetched = [&] {
    const stream::StreamKeys stream_keys = stream::stream_keys(keys);  // wiped when released
    return fetch_into_staging(client, keys.lookup_id, *folder, progress, stream_keys, cancel);
  }();

  if (fetched) {
    // An armed guard would delete the folder the result hands over.
    guard.disarm();
    return StagedBackup{std::move(*folder), std::move(fetched->manifest), std::move(fetched->layout.skips),
                        std::move(fetched->layout.skipped)};
  }
  // Stands when the fetch error carries no failed pass.
  RestoreError error = RestoreError::etag_changed_twice();
  if (auto* failed = fetched.error().failed_error()) error = std::move(*failed);
  guard.disarm();
  // A folder already gone counts as removed; other failures wrap the first error.
  if (auto removed = fs::remove_all(*folder); !removed && removed.error().kind != platform::IoKind::NotFound)
    return std::unexpected(
        RestoreError::cleanup(std::move(error), fs::path_to_utf8(*folder), std::move(removed.error())));
  return std::unexpected(std::move(error));
}

}  // namespace carrivo::restore::stage
