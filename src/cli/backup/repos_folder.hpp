// This process's repository capture folder, "repos-" and the process id in the pending folder, and
// the clean-up of capture folders that earlier runs left behind.
#pragma once

#include <filesystem>

namespace carrivo::cli::backup {

std::filesystem::path repos_pending_folder();
// Removes this process's capture folder (an earlier process with the same id may have left one)
// and returns its path.
std::filesystem::path remove_repos_pending_folder();
// Removes real folders named "repos-*" in the pending folder last changed more than 86400 s ago.
void remove_stale_repo_captures();

}  // namespace carrivo::cli::backup
