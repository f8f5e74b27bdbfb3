// The label and note lines of repository rows in the review list.
#pragma once

#include <string>
#include <string_view>

#include "core/repo/capture/capture.hpp"
#include "core/repo/capture/repo_search.hpp"

namespace carrivo::selection {

// "{name} (repo: {remote}, branch {branch}, {head7}[; worktree][; has submodules][; uses LFS])", or
// "{name} (repo: {warning})" for a repository git refuses for its ownership. `name` is the archive
// name the row is stored under.
std::string repo_item_label(std::string_view name, const repo::RepoCandidate& candidate);

// "{} changed/untracked files, {} ignored{}; unpushed commits: {}".
std::string repo_note(const repo::RepoCapture& capture);

// The first warning that is git's refusal for ownership (longer than the bare text), if any.
const std::string* dubious_ownership_warning(const repo::RepoCandidate& candidate);

}  // namespace carrivo::selection
