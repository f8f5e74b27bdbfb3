// The guards of one backup run that release the lock, the pending backup file and the run's
// extension working folder. Each guard's path is also in its slot of the shared run state while the
// guard lives, so that the Ctrl-C thread can do the guard's clean-up when the process ends under it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.hpp"

namespace carrivo::cli::backup {

using Path = std::filesystem::path;

// Holds the lock file; releasing deletes it while it still names this process.
class BackupLock {
 public:
  BackupLock() = default;
  explicit BackupLock(Path path) : path_(std::move(path)) {}
  ~BackupLock() { release(); }
  BackupLock(BackupLock&& other) noexcept : path_(std::exchange(other.path_, std::nullopt)) {}
  BackupLock& operator=(BackupLock&& other) noexcept;
  BackupLock(const BackupLock&) = delete;
  BackupLock& operator=(const BackupLock&) = delete;

  const std::optional<Path>& path() const { return path_; }
  // release_backup_lock: the file goes only while it is ours; the lock slot is cleared.
  void release();

 private:
  std::optional<Path> path_;
};

// Takes the lock of `lookup_id` (see carrivo::backup::take_lock) into the lock slot.
Result<BackupLock> acquire_backup_lock(std::string_view lookup_id);

// True while this run still holds its lock, or holds none; rewrites the lock's time when it is
// ours. False (and the lock-lost flag set) when the file changed hands, is unreadable or gone. Under
// the slot's mutex, so that the Ctrl-C thread's release cannot interleave with the rewrite.
bool refresh_backup_lock();

// Holds the pending backup file; releasing deletes it unless an upload started or the lock was
// lost (then it may be needed for a resume, or belong to the other run).
class PendingBlobGuard {
 public:
  PendingBlobGuard() = default;
  explicit PendingBlobGuard(Path path) : path_(std::move(path)) {}
  ~PendingBlobGuard() { release(); }
  PendingBlobGuard(PendingBlobGuard&& other) noexcept : path_(std::exchange(other.path_, std::nullopt)) {}
  PendingBlobGuard& operator=(PendingBlobGuard&& other) noexcept;
  PendingBlobGuard(const PendingBlobGuard&) = delete;
  PendingBlobGuard& operator=(const PendingBlobGuard&) = delete;

  // drop_pending_blob.
  void release();

 private:
  std::optional<Path> path_;
};

PendingBlobGuard register_pending_blob(const Path& path);

// Holds this run's extension working folder (placed in the work-folder slot by the caller).
class WorkFolderGuard {
 public:
  explicit WorkFolderGuard(Path path) : path_(std::move(path)) {}
  ~WorkFolderGuard() { release(); }
  WorkFolderGuard(const WorkFolderGuard&) = delete;
  WorkFolderGuard& operator=(const WorkFolderGuard&) = delete;

  // remove_work_folder: the tree goes (errors ignored) and the slot is cleared.
  void release();

 private:
  std::optional<Path> path_;
};

}  // namespace carrivo::cli::backup
