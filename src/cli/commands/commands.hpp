// The six commands. Each takes its decoded record and returns success or an error with its chain of
// causes, which the program entry prints.
#pragma once

#include "cli/args.hpp"
#include "core/error/error.hpp"

namespace carrivo::cli {

Status run_backup(BackupArgs args);
Status run_restore(RestoreArgs args);
Status run_list(ListArgs args);
Status run_delete(DeleteArgs args);
// Ends the process with exit code 1 after its summary when a check failed.
Status run_selfcheck(SelfcheckArgs args);
Status run_derive(DeriveArgs args);

}  // namespace carrivo::cli
