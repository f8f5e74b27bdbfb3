// The rule by which a folder named by an environment variable is accepted (the home folder,
// APPDATA): an absolute path, in its canonical form as far as it exists.
#pragma once

#include <optional>
#include <string_view>

#include "platform/fs.hpp"

namespace carrivo::paths {

// Nothing when the variable is unset, empty or not an absolute path. Otherwise the canonical form
// of the folder; for a folder that does not exist, the canonical form of its nearest existing
// ancestor with the missing names appended; the value unchanged when no ancestor resolves.
std::optional<platform::fs::Path> dir_from_env(std::string_view name);

// The same rule on a value already read (what dir_from_env does after reading the variable).
std::optional<platform::fs::Path> dir_from_value(std::string_view value);

}  // namespace carrivo::paths
