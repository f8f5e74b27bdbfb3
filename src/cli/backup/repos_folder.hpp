// This process's repository capture folder, "repos-" and the process id in the pending folder.
#pragma once

#include <filesystem>

namespace carrivo::cli::backup {

std::filesystem::path repos_pending_folder();

}  // namespace carrivo::cli::backup
