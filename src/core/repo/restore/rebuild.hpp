// The rebuild of one repository in its fresh, empty destination: clone (falling back to the
// bundle) or local init, the bundle's commits, branches and tags, then the checkout of HEAD, the
// working-tree files, the recorded deletions, the staged changes and the line-ending checks. Each
// git step becomes a step line; the outcome changes only on a failed clone, init or checkout, or
// a cancel.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/git/long_runner.hpp"
#include "core/repo/restore/repo_plan.hpp"
#include "core/repo/restore/repo_restore.hpp"

namespace carrivo::repo {

using GitRun = std::expected<git::GitRunResult, git::GitError>;

void rebuild_repository(RebuildContext& ctx, const RepoPlan& plan, const RepoMeta& meta,
                        std::optional<std::chrono::nanoseconds> clone_limit, const platform::fs::Path& target);

// Git in the destination (the safe local command, 600 s, the context's cancel flag) with
// GIT_LITERAL_PATHSPECS=1 (paths taken literally) and optional input.
GitRun run_git_in_repo_with_input(const RebuildContext& ctx, const std::vector<std::string>& args,
                                  std::optional<std::string_view> input = std::nullopt);

// One line of `git cat-file --batch-check` output: the object's type, or nothing for a missing
// object or a line of another shape. Public for the fuzz target: the line is git's output.
std::optional<std::string> parse_batch_check_line(std::string_view line);

}  // namespace carrivo::repo
