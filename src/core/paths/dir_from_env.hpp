// The rule by which a folder named by an environment variable is accepted (the home folder,
// APPDATA): an absolute path, in its canonical form as far as it exists.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/paths/components.hpp"

#include "platform/fs.hpp"

namespace carrivo::paths {

// Nothing when the variable is unset, empty or not an absolute path. Otherwise the canonical form
// of the folder; for a folder that does not exist, the canonical form of its nearest existing
// ancestor with the missing names appended; the value unchanged when no ancestor resolves.
std::optional<platform::fs::Path> dir_from_env(std::string_view name);

// The same rule on a value already read (what dir_from_env does after reading the variable).
std::optional<platform::fs::Path> dir_from_value(std::string_view value);

// The canonical form as it is shown and compared: a verbatim drive path (\\?\C:\x, how Windows
// gives a resolved path) reads as the plain drive path; a verbatim UNC path (\\?\UNC\srv\share)
// and every other form stay as they are, since without the marker they would not be absolute.
std::string without_verbatim_marker(std::string_view path, PathStyle style);

}  // namespace carrivo::paths
