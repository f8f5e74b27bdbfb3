// The one git command of a rebuild that talks to a remote (the clone), and the ref-name check of
// record validation.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/git/command.hpp"
#include "core/git/repo_error.hpp"
#include "platform/fs.hpp"

namespace carrivo::git {

// Like safe_git_command, but the user's SSH command and credential helper stay in force, so that
// a clone over SSH or with stored credentials works; file and local remotes only when
// `file_remotes_allowed` (the settings' allow_file_remotes, for tests).
GitCommand network_git_command(const platform::fs::Path& folder, bool file_remotes_allowed);

// Whether git takes the name as a ref (or, with `branch`, a branch) name. A name beginning with '-'
// or holding NUL is refused without asking git; only a git that cannot be started is an error (Git,
// whose text begins with "cannot run git").
std::expected<bool, RepoError> check_ref_format(const platform::fs::Path& folder, std::string_view name,
                                                bool branch);

}  // namespace carrivo::git
