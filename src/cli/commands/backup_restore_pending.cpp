// Stand-ins until the backup and restore commands are built: the command line is accepted in full,
// and the command says that it cannot run yet.
#include "cli/commands/commands.hpp"

namespace carrivo::cli {

Status run_backup(BackupArgs /*args*/) {
  return std::unexpected(Error::msg("the backup command is not available yet"));
}


}  // namespace carrivo::cli
