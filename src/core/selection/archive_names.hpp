// The archive names under which chosen folders and repositories are stored: one top-level name per
// folder, "repos/" and "repos-files/" with a repository name; "configs", "history", "repos" and
// "repos-files" (and every name below them) are reserved.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/manifest/item_names.hpp"
#include "platform/fs.hpp"

namespace carrivo::selection {

using manifest::is_repo_item;

// normalize_path of each, later ones equal to an earlier one in lower case dropped.
std::vector<platform::fs::Path> normalize_folders(const std::vector<platform::fs::Path>& folders);

// Whether an entry equals the name once both are lower-cased.
bool name_taken(const std::vector<std::string>& taken, std::string_view name);
bool is_reserved_archive_name(std::string_view name);

// The name ("folder" for a blank one), else with "-2", "-3", ...: neither taken nor reserved.
// Appended to `taken`.
std::string unique_archive_name(std::vector<std::string>& taken, std::string_view name);

// A repository name that never equals a top-level name: "-r", "-r2", ... when the name clashes
// with one; else unique among the repository names. Appended to `repo_names`.
std::string unique_repo_name(std::vector<std::string>& repo_names, const std::vector<std::string>& top_names,
                             std::string_view name);

}  // namespace carrivo::selection
