#include "core/backup/lock.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "core/state/pending.hpp"
#include "core/text/utf8.hpp"
#include "core/time/time.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace carrivo::backup {

namespace fs = platform::fs;

namespace {

// The process id at the start of a lock's text ("pid {} "), when there is one to read.
std::optional<std::uint32_t> lock_pid(const Path& lock) {
  auto text = fs::read_file(lock);
  if (!text || !text->starts_with("pid ")) return std::nullopt;
  const char* first = text->data() + 4;
  const char* end = text->data() + text->size();
  std::uint32_t pid = 0;
  const auto [next, ec] = std::from_chars(first, end, pid);
  if (ec != std::errc{} || next == first || next == end || *next != ' ') return std::nullopt;
  return pid;
}

}  // namespace

std::string lock_text() {
  return fmt::format("pid {} time {}\n", platform::current_pid(), time::now_timestamp());
}

bool lock_is_fresh(const Path& lock, std::int64_t now_unix) {
  auto info = fs::status(lock);
  if (!info) return false;
  if (info->mtime > now_unix || now_unix - info->mtime >= kLockStaleSecs) return false;
  // A run that crashed or was killed never deletes its lock; once its process is gone the code is
  // free. A lock that names no readable pid, or a pid in use (perhaps by an unrelated process that
  // got the number again), is kept until it ages out.
  const auto pid = lock_pid(lock);
  return !pid || platform::process::is_process_running(*pid);
}

bool lock_is_ours(const Path& lock) {
  auto text = fs::read_file(lock);
  if (!text || !text::is_valid_utf8(*text)) return false;
  return text->starts_with(fmt::format("pid {} ", platform::current_pid()));
}

std::expected<Path, BackupError> take_lock(std::string_view lookup_id) {
  if (auto made = fs::create_dirs(state::pending_folder()); !made) {
    return std::unexpected(BackupError(BackupError::Kind::PendingFolder, "cannot create the pending folder",
                                       made.error()));
  }
  const Path path = state::pending_lock_file(lookup_id);
  const auto in_use = [&] {
    return BackupError(BackupError::Kind::LockInUse,
                       fmt::format("another carrivo run appears to be using this code (lock file: {}). If no other "
                                   "carrivo run is active, delete this file and try again.",
                                   fs::path_to_utf8(path)));
  };
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto file = fs::File::open(path, fs::OpenMode::CreateNew);
    if (file) {
      const std::string text = lock_text();
      // The lock counts as taken even when its text could not be written.
      (void)file->write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
      (void)file->close();
      return path;
    }
    if (file.error().kind != platform::IoKind::AlreadyExists) {
      return std::unexpected(BackupError(BackupError::Kind::LockFile, "cannot create the lock file", file.error()));
    }
    if (lock_is_fresh(path, time::now_unix_seconds_clamped())) return std::unexpected(in_use());
    (void)fs::remove_file(path);
  }
  return std::unexpected(in_use());
}

bool refresh_lock(const Path& lock) {
  if (!lock_is_ours(lock)) return false;
  const std::string text = lock_text();
  const Path tmp = state::pending_lock_temp_file(lock);
  const bool replaced = fs::write_file(tmp, text) && fs::rename_replace(tmp, lock);
  if (!replaced) {
    (void)fs::remove_file(tmp);
    (void)fs::write_file(lock, text);
  }
  return true;
}

bool release_lock(const Path& lock) {
  if (!lock_is_ours(lock)) return false;
  (void)fs::remove_file(lock);
  return true;
}

}  // namespace carrivo::backup
