// Where the captures of one backup run are made, and their clean-up: this process's folder (the
// backup's start-up sweep removes the folders that runs which died left behind).
#pragma once

#include "platform/fs.hpp"

namespace carrivo::repo {

// The capture folder of this process in the pending folder. Nothing is created.
platform::fs::Path repos_pending_folder();

// Removes this process's folder with everything in it (failures ignored) and returns its path.
platform::fs::Path remove_repos_pending_folder();

}  // namespace carrivo::repo
