// The six commands. Each takes its decoded record and returns success or an error with its chain of
// causes, which the program entry prints.
#pragma once

#include "cli/args.hpp"
#include "core/error/error.hpp"

namespace carrivo::cli {

Status run_backup(BackupArgs args);
// The exit code the program ends with: 130 after a Ctrl-C that the command itself noticed, else 0.
Result<int> run_restore(RestoreArgs args);
Status run_list(ListArgs args);
Status run_delete(DeleteArgs args);
// The exit code the program ends with: 1 after the summary when a check failed, else 0.
Result<int> run_selfcheck(SelfcheckArgs args);
Status run_derive(DeriveArgs args);

}  // namespace carrivo::cli
