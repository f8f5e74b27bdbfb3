// The start-up sweeps of the backup command: old temp files, interrupted uploads that are too old
// or whose file is gone, stale locks, orphaned pending backup files and old working folders left by
// earlier runs. Deletion errors are ignored; only a state that cannot be read stops the command.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/error/error.hpp"
#include "core/state/state.hpp"

namespace carrivo::cli::backup {

// Deletes regular files named "carrivo-*.tmp" in `folder` last written more than 3600 s before
// `now_unix`.
void sweep_temp_files(const std::filesystem::path& folder, std::int64_t now_unix);
// Both passes over the pending folder, given the state after pruning.
void sweep_pending_folder(const std::filesystem::path& pending, const state::State& state, std::int64_t now_unix);

// Every sweep in its order; the pruned state is saved. "cannot read the local state" when the
// state file cannot be read.
Status run_startup_sweeps();

}  // namespace carrivo::cli::backup
