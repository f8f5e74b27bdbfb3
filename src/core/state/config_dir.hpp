// The configuration folder that holds state.json, the lock file and the resume records.
#pragma once

#include <filesystem>

namespace carrivo::state {

// CARRIVO_HOME, else APPDATA/carrivo, else XDG_CONFIG_HOME/carrivo, else HOME (or USERPROFILE)
// /.config/carrivo, else the relative ".carrivo". Computed afresh on every call; never created here.
std::filesystem::path config_dir();

}  // namespace carrivo::state
