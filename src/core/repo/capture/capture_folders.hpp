// Where the captures of one backup run are made, and their clean-up: this process's folder, and
// the folders that runs which died left behind.
#pragma once

#include "platform/fs.hpp"

namespace carrivo::repo {

// The configuration folder, "pending", "repos-" and this process's id. Nothing is created.
platform::fs::Path repos_pending_folder();

// Removes this process's folder with everything in it (failures ignored) and returns its path.
platform::fs::Path remove_repos_pending_folder();

// Removes every real folder "repos-*" in "pending" last changed more than a day ago.
void remove_stale_repo_captures();

}  // namespace carrivo::repo
