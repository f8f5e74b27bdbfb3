/*
 * Deletes what earlier runs left behind, by name, kind and age. run_startup_sweeps clears the temp
 * folder, prunes the resume records, and only then walks the pending folder, because the records
 * that remain decide which backup files are kept. Entries that cannot be listed or examined are
 * mostly left alone, and failed deletions are passed over.
 */
#include "core/backup/sweeps.hpp"

#include <algorithm>

#include "core/backup/lock.hpp"
#include "core/state/pending.hpp"
#include "core/state/resume.hpp"
#include "core/text/utf8.hpp"
#include "core/time/time.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace carrivo::backup {

namespace fs = platform::fs;

namespace {

constexpr std::int64_t kTempAge = 3600;
constexpr std::int64_t kBlobAge = 86400;
constexpr std::int64_t kWorkFolderAge = 86400;

// A file of its own: not a folder, link or junction (a cloud placeholder is still a file).
bool is_plain_file(const fs::FileInfo& info) {
  return info.type == fs::EntryType::File && (info.reparse_tag & fs::kReparseNameSurrogate) == 0;
}

// Older than `limit`: the last-write time is known, not in the future, and more than `limit` back.
bool older_than(const fs::FileInfo& info, std::int64_t now_unix, std::int64_t limit) {
  // With a limit of 3600, a file last written 3600 s ago stays and one of 3601 s goes.
  return info.mtime <= now_unix && now_unix - info.mtime > limit;
}

void sweep_backup_file(const fs::Path& p, const state::State& st, std::int64_t now_unix) {
  // A backup file named by a resume record is kept at whatever age, since the upload may still be
  // continued from it.
  const bool resumable =
      std::any_of(st.resume.begin(), st.resume.end(), [&](const state::ResumeRecord& r) { return r.blob_path == p; });
  if (resumable) return;
  // A fresh lock means a run may still be working with this file, even if no resume record names
  // it.
  if (lock_is_fresh(state::lock_of_backup_file(p), now_unix)) return;
  // Looks at the entry itself, so a link is not judged by the file it points to.
  auto info = fs::symlink_status(p);
  if (info && is_plain_file(*info) && older_than(*info, now_unix, kBlobAge)) (void)fs::remove_file(p);
}

// A run's working folder, never through a link or junction.
void sweep_work_folder(const fs::Path& p, std::int64_t now_unix) {
  auto info = fs::symlink_status(p);
  if (info && fs::is_real_folder(*info) && older_than(*info, now_unix, kWorkFolderAge)) (void)fs::remove_all(p);
}

}  // namespace

void sweep_temp_files(const fs::Path& folder, std::int64_t now_unix) {
  auto entries = fs::list_dir(folder);
  if (!entries) return;
  for (const auto& e : *entries) {
    // The cleaned-up name serves for comparing only; the path is built from the name as listed, so
    // that it leads to the real entry.
    const std::string name = text::to_valid_utf8(e.name);
    if (!name.starts_with("carrivo-") || !name.ends_with(".tmp")) continue;
    const fs::Path p = folder / fs::path_from_utf8(e.name);
    auto info = fs::symlink_status(p);
    if (!info || !is_plain_file(*info)) continue;
    if (older_than(*info, now_unix, kTempAge)) (void)fs::remove_file(p);
  }
}

void sweep_pending_folder(const fs::Path& pending, const state::State& st, std::int64_t now_unix) {
  auto entries = fs::list_dir(pending);
  if (!entries) return;
  for (const auto& e : *entries) {
    const fs::Path p = pending / fs::path_from_utf8(e.name);
    const std::string name = text::to_valid_utf8(e.name);
    if (state::is_pending_lock_name(p)) {
      // The lock may go before its backup file is visited. That changes nothing, as a missing lock
      // counts as not fresh, just like a stale one.
      if (!lock_is_fresh(p, now_unix)) (void)fs::remove_file(p);
    } else if (state::is_pending_backup_name(p)) {
      sweep_backup_file(p, st, now_unix);
    }
    if (state::is_extensions_folder_name(name) || state::is_repos_folder_name(name)) sweep_work_folder(p, now_unix);
  }
}

std::expected<void, BackupError> run_startup_sweeps() {
  sweep_temp_files(platform::temp_dir(), time::now_unix_seconds_clamped());
  auto st = state::load_state();
  // Without the state there is no telling which backup files are still needed, so the pending
  // folder is not touched.
  if (!st) return std::unexpected(BackupError(BackupError::Kind::State, "cannot read the local state", st.error()));
  // Pruning changes the state in place and hands back the files to delete.
  for (const auto& old : state::prune_resume_records(*st)) (void)fs::remove_file(old);
  (void)state::save_state(*st);
  sweep_pending_folder(state::pending_folder(), *st, time::now_unix_seconds_clamped());
  return {};
}

}  // namespace carrivo::backup
