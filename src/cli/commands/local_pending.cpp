/*
 * Answers the list command with a fixed error and ignores its arguments.
 */
#include "cli/commands/commands.hpp"

namespace carrivo::cli {

Status run_list(ListArgs) { return std::unexpected(Error::msg("the list command is not available yet")); }

}  // namespace carrivo::cli
