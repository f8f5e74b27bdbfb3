// The builders every git process starts from: a base command whose environment cannot point git
// elsewhere or make it prompt, and the command for local work in one folder, which also runs no
// hook, filter, pager, external diff, SSH or credential program named in the folder's configuration.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace carrivo::git {

// A git command is the platform's child description; callers append their git arguments to argv,
// the runners set the standard streams.
using GitCommand = platform::process::SpawnOptions;
// A configuration key and value handed to git through GIT_CONFIG_COUNT.
using ConfigPair = std::pair<std::string, std::string>;

// "git" from the search path with the 20 redirecting variables removed and prompts, lazy fetches,
// translations and optional locks switched off.
GitCommand git_command();

// git_command(), "-C" and the folder, the neutralising "-c" settings, every configured filter
// (and always "lfs") switched off through GIT_CONFIG_COUNT, then `extra` in the same variables.
GitCommand safe_git_command(const platform::fs::Path& folder, const std::vector<ConfigPair>& extra = {});

// The filter-driver names configured for the folder, in git's order; asked once per folder for the
// life of the process. Any failure gives (and keeps) an empty list.
std::vector<std::string> repo_filter_names(const platform::fs::Path& folder);

// Whether "git --version" runs successfully; probed once per process.
bool is_git_available();

}  // namespace carrivo::git
