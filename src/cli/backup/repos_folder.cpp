/*
 * Builds a folder path that carries the process id, so processes running at once get different
 * folders.
 */
#include "cli/backup/repos_folder.hpp"

#include <fmt/format.h>

#include "cli/backup/lock.hpp"
#include "platform/env.hpp"

namespace carrivo::cli::backup {

std::filesystem::path repos_pending_folder() {
  return pending_folder() / fmt::format("repos-{}", platform::current_pid());
}

}  // namespace carrivo::cli::backup
