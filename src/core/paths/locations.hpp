// Where things are on this PC, as the environment names them: the home folder (USERPROFILE, HOME),
// APPDATA, LOCALAPPDATA, XDG_CONFIG_HOME, CARRIVO_HOME and the program search path (PATH). This
// unit is the only reader of those variables. Unlike the settings, which the program entry reads
// once and hands down, they are read at each use: units far below the commands need them (every
// stored path is made relative to the home folder, every state file lives in the configuration
// folder), and the tests set them afresh between calls in one process, so handing them down would
// thread a value through most signatures of the library for no gain.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.hpp"

namespace carrivo::paths {

enum class Location { CarrivoHome, AppData, LocalAppData, XdgConfigHome, Home, UserProfile };

// The variable's name ("APPDATA", ...).
std::string_view location_variable(Location location);

// The variable's value as it is set, nothing when it is unset.
std::optional<std::string> location_text(Location location);

// The folder the variable names, by the rule of dir_from_value; nothing when it is unset.
std::optional<platform::fs::Path> location_dir(Location location);

// The value of PATH as it is set, nothing when it is unset.
std::optional<std::string> search_path_text();

// The rule by which a folder named by an environment variable is accepted: nothing when the
// variable is unset, empty or not an absolute path. Otherwise the canonical form of the folder; for
// a folder that does not exist, the canonical form of its nearest existing ancestor with the
// missing names appended; the value unchanged when no ancestor resolves.
std::optional<platform::fs::Path> dir_from_env(std::string_view name);

// The same rule on a value already read (what dir_from_env does after reading the variable).
std::optional<platform::fs::Path> dir_from_value(std::string_view value);

}  // namespace carrivo::paths
