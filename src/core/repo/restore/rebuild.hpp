// The rebuild of one repository in its fresh, empty destination: clone (falling back to the
// bundle) or local init, the bundle's commits, branches and tags, then the checkout of HEAD, the
// working-tree files, the recorded deletions, the staged changes and the line-ending checks. Each
// git step becomes a step line; the outcome changes only on a failed clone, init or checkout, or
// a cancel.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/git/long_runner.hpp"
#include "core/repo/restore/repo_plan.hpp"
#include "core/repo/restore/repo_restore.hpp"

namespace carrivo::repo {

inline constexpr auto kLocalGitLimit = std::chrono::seconds(600);
inline constexpr auto kDefaultCloneLimit = std::chrono::seconds(1800);
inline constexpr std::size_t kMaxTagObjectBytes = 65536;
inline constexpr std::size_t kStageBatchPaths = 100;
inline constexpr std::size_t kStageBatchChars = 20000;

using GitRun = std::expected<git::GitRunResult, std::string>;

void rebuild_repository(RebuildContext& ctx, const RepoPlan& plan, const RepoMeta& meta,
                        std::optional<std::chrono::nanoseconds> clone_limit, const platform::fs::Path& target);

// Git in the destination: the safe local command, 600 s, the context's cancel flag.
GitRun run_git_in_repo(const RebuildContext& ctx, const std::vector<std::string>& args);
// Standard output (valid UTF-8) of a run that succeeded.
std::optional<std::string> git_output_in_repo(const RebuildContext& ctx, const std::vector<std::string>& args);
// The same with GIT_LITERAL_PATHSPECS=1 (paths taken literally) and optional input.
GitRun run_git_in_repo_with_input(const RebuildContext& ctx, const std::vector<std::string>& args,
                                  std::optional<std::string_view> input = std::nullopt);

using RefMap = std::map<std::string, std::string, std::less<>>;
RefMap read_existing_refs(const RebuildContext& ctx, std::string_view prefix);
// One answer per object name asked for: the object type, or nothing when it is missing.
std::vector<std::optional<std::string>> probe_objects(const RebuildContext& ctx, const std::vector<std::string>& specs);
std::optional<std::string> parse_batch_check_line(std::string_view line);
// The refs that could not be set: one transaction first, then one by one.
std::vector<std::string> update_refs(const RebuildContext& ctx,
                                     const std::vector<std::pair<std::string, std::string>>& updates);
std::vector<std::string> commit_rev_specs(const std::vector<BranchRef>& records);
std::vector<std::string> branch_ref_names(const std::vector<std::string>& refs);
std::vector<std::string> tag_ref_names(const std::vector<std::string>& refs);

struct StageCounters {
  std::uint64_t staged = 0;
  std::uint64_t failed = 0;
};
// Runs git with the base arguments and the batch (emptied); a refused batch is retried path by path.
void stage_path_batch(const RebuildContext& ctx, const std::vector<std::string>& base, std::vector<std::string>& batch,
                      StageCounters& counters);
std::vector<std::string> names_not_in_set(const std::vector<std::string>& paths,
                                          const std::unordered_set<std::string>& set);

}  // namespace carrivo::repo
