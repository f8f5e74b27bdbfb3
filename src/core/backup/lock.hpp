// The per-code lock file that keeps two backup runs from uploading to one code at once: its text,
// when it counts as stale, and taking, refreshing and releasing it. Which lock this run holds is the
// caller's to remember (the program keeps it where its Ctrl-C handler finds it).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/backup/backup_error.hpp"

namespace carrivo::backup {

using Path = std::filesystem::path;

// A lock is fresh while it is younger than this; older ones may be taken over.
inline constexpr std::int64_t kLockStaleSecs = 7200;

inline constexpr std::string_view kLockTakenOver = "the lock for this code was taken over by another run; stopping";

// "pid {} time {}\n" for this process and the time now.
std::string lock_text();
// Fresh: the last-write time can be read (links followed), is not in the future, and lies less
// than kLockStaleSecs before `now_unix`; and the process the lock names is still running on this PC
// (or the lock names none that can be checked).
bool lock_is_fresh(const Path& lock, std::int64_t now_unix);
// The file reads as UTF-8 text that begins with "pid <this process id> ".
bool lock_is_ours(const Path& lock);

// Creates the lock file of `lookup_id` in the pending folder (and the folder), taking over a stale
// one; the lock's path once it is this run's.
std::expected<Path, BackupError> take_lock(std::string_view lookup_id);
// Rewrites the time of a lock that is still ours; false (nothing written) when the file changed
// hands, is unreadable or gone.
bool refresh_lock(const Path& lock);
// Deletes the lock while it is ours; false when it is not (then it belongs to another run).
bool release_lock(const Path& lock);

}  // namespace carrivo::backup
