// The start-up sweeps of the backup command: old temp files, interrupted uploads that are too old
// or whose file is gone, and what earlier runs left in the pending folder (stale locks, orphaned
// pending backup files, old extension working folders and repository captures). Deletion errors are
// ignored; only a state that cannot be read stops the command.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "core/backup/backup_error.hpp"
#include "core/state/state.hpp"

namespace carrivo::backup {

// Deletes regular files named "carrivo-*.tmp" in `folder` last written more than 3600 s before
// `now_unix`.
void sweep_temp_files(const std::filesystem::path& folder, std::int64_t now_unix);
// One walk over the pending folder, each entry by the rule of its kind, given the state after
// pruning: a lock goes once stale; a backup file after a day unless a resume record names it or its
// lock is fresh; an extension or capture folder after a day.
void sweep_pending_folder(const std::filesystem::path& pending, const state::State& state, std::int64_t now_unix);

// Every sweep in its order; the pruned state is saved. "cannot read the local state" when the
// state file cannot be read.
std::expected<void, BackupError> run_startup_sweeps();

}  // namespace carrivo::backup
