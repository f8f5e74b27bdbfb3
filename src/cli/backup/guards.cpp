/*
 * Ties each clean-up to a path held both by a guard and by a slot in the shared run state. Taking
 * or registering fills the slot, and release does the file work, clears the slot and empties the
 * guard, so a second release does nothing. The lock-lost flag set by a failed refresh later
 * decides whether the pending file is kept.
 */
#include "cli/backup/guards.hpp"

#include "cli/run_state/run_state.hpp"
#include "core/backup/lock.hpp"
#include "platform/fs.hpp"

namespace carrivo::cli::backup {

namespace fs = platform::fs;

BackupLock& BackupLock::operator=(BackupLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, std::nullopt);
  }
  return *this;
}

void BackupLock::release() {
  if (!path_) return;
  (void)carrivo::backup::release_lock(*path_);
  run_state::cleanup_slots().lock.clear();
  path_.reset();
}

Result<BackupLock> acquire_backup_lock(std::string_view lookup_id) {
  auto taken = carrivo::backup::take_lock(lookup_id);
  if (!taken) return std::unexpected(Error::from(taken.error()));
  // Filled only once the lock is taken, so a refused attempt leaves the slot as it was.
  run_state::cleanup_slots().lock.set(*taken);
  return BackupLock(std::move(*taken));
}

bool refresh_backup_lock() {
  return run_state::cleanup_slots().lock.with([](const std::optional<Path>& lock) {
    if (!lock) return true;
    if (!carrivo::backup::refresh_lock(*lock)) {
      run_state::set_lock_lost();
      return false;
    }
    return true;
  });
}

PendingBlobGuard& PendingBlobGuard::operator=(PendingBlobGuard&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, std::nullopt);
  }
  return *this;
}

void PendingBlobGuard::release() {
  if (!path_) return;
  if (!run_state::upload_started() && !run_state::lock_lost()) (void)fs::remove_file(*path_);
  run_state::cleanup_slots().blob.clear();
  path_.reset();
}

PendingBlobGuard register_pending_blob(const Path& path) {
  // Filled before the guard exists and, in callers that pack, before the file does.
  run_state::cleanup_slots().blob.set(path);
  return PendingBlobGuard(path);
}

void WorkFolderGuard::release() {
  if (!path_) return;
  (void)fs::remove_all(*path_);
  run_state::cleanup_slots().work_folder.clear();
  path_.reset();
}

}  // namespace carrivo::cli::backup
