// The six commands. Each takes its decoded record and the settings read at the entry, and returns
// success or an error with its chain of causes, which the program entry prints.
#pragma once

#include "cli/args.hpp"
#include "core/error/error.hpp"
#include "core/state/settings.hpp"

namespace carrivo::cli {

Status run_backup(BackupArgs args, const state::Settings& settings);
// The exit code the program ends with: 130 after a Ctrl-C that the command itself noticed, else 0.
Result<int> run_restore(RestoreArgs args, const state::Settings& settings);
Status run_list(ListArgs args, const state::Settings& settings);
Status run_delete(DeleteArgs args, const state::Settings& settings);
// The exit code the program ends with: 1 after the summary when a check failed, else 0.
Result<int> run_selfcheck(SelfcheckArgs args, const state::Settings& settings);
Status run_derive(DeriveArgs args, const state::Settings& settings);

}  // namespace carrivo::cli
