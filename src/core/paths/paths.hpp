// The path functions the subsystems share: one clean absolute form of a path (item keys, archive
// names, remembered folders), its lower-cased components (comparison without regard to case), the
// user's home folder, the link check on the way down to a folder that a restore writes into, and
// two small file-system helpers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths/components.hpp"
#include "platform/fs.hpp"

namespace carrivo::paths {

namespace fs = platform::fs;

// Built from the text alone: "." dropped, ".." removes the name before it (or is dropped at a
// prefix, a root or the start), a verbatim drive prefix becomes the plain upper-case drive, a
// verbatim UNC prefix the plain UNC form; other prefixes stay as written.
std::string lexical_normalize(std::string_view path, PathStyle style);
fs::Path lexical_normalize(const fs::Path& path);

// Absolute (a verbatim path as it is, any other through the system's full-path rule), then
// lexical_normalize; never empty for a non-empty input.
fs::Path normalize_path(const fs::Path& path);

// The component texts, each lower-cased with the full Unicode mapping (final sigma included):
// the prefix as written, the root as the style's separator, a parent step as "..".
std::vector<std::string> lowercase_components(std::string_view path, PathStyle style);
std::vector<std::string> lowercase_components(const fs::Path& path);

// Equal component by component as the paths iterate, so that '/' and '\' spellings of one path
// are equal; letter case counts and "." or ".." are not resolved (compare lexical_normalize
// forms where those steps must count as the same folder).
bool same_path(const fs::Path& a, const fs::Path& b);

// True when `path` equals `folder` or lies below it, compared by lowercase_components.
bool lowercase_within(const std::vector<std::string>& path, const std::vector<std::string>& folder);

// The user's home folder (USERPROFILE, else HOME, each through location_dir), found once per
// process; nothing when neither names a usable folder.
const std::optional<fs::Path>& home_dir();

// Nothing when no existing folder on the way down to `path` (from the home folder when the path
// lies inside it, else from its root) is a link, junction or file; otherwise the reason.
std::optional<std::string> path_components_from_home(const fs::Path& path);
// The same with the home folder given (for tests and callers that know it).
std::optional<std::string> path_components_from(const std::optional<fs::Path>& home, const fs::Path& path);

// Removes the folder and everything in it, links as links; every failure is ignored.
void remove_dir_best_effort(const fs::Path& folder);

// True when the entry `name` in `folder` cannot be inspected without following a link (absent or
// not inspectable); false when it exists, whatever its kind (a dangling link included).
bool child_missing(const fs::Path& folder, std::string_view name);

}  // namespace carrivo::paths
