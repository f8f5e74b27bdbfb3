// Stand-in until the restore command is built: the command line is accepted in full, and the
// command says that it cannot run yet.
#include "cli/commands/commands.hpp"

namespace carrivo::cli {

Status run_restore(RestoreArgs /*args*/) {
  return std::unexpected(Error::msg("the restore command is not available yet"));
}

}  // namespace carrivo::cli
