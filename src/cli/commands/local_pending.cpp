#include "cli/commands/commands.hpp"

namespace carrivo::cli {

Status run_list(ListArgs) { return std::unexpected(Error::msg("the list command is not available yet")); }
Status run_delete(DeleteArgs) {
  return std::unexpected(Error::msg("the delete command is not available yet"));
}
Status run_selfcheck(SelfcheckArgs) {
  return std::unexpected(Error::msg("the selfcheck command is not available yet"));
}
Status run_derive(DeriveArgs) {
  return std::unexpected(Error::msg("the derive command is not available yet"));
}

}  // namespace carrivo::cli
