/*
 * Builds the command for a clone and asks git whether it accepts a ref name. The clone command
 * starts from git_command(), carries its "-c" settings right after the folder and its filter
 * settings as numbered environment pairs, so the caller appends just the subcommand and its
 * arguments. The name check needs no remote, so it uses safe_git_command and the short runner.
 */
#include "core/git/network_command.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/git/runner.hpp"

namespace carrivo::git {

GitCommand network_git_command(const platform::fs::Path& folder, bool file_remotes_allowed) {
  GitCommand cmd = git_command();
  cmd.argv.push_back("-C");
  cmd.argv.push_back(platform::fs::path_to_utf8(folder));
  // The hooks folder is the platform's null device, as for local work: a tracked folder named NUL
  // in a cloned repository must never be taken for it.
  for (const std::string& setting :
       {std::string("core.fsmonitor=false"), fmt::format("core.hooksPath={}", platform::process::null_device()),
        std::string("core.pager=cat"), std::string("protocol.ext.allow=never"), std::string("diff.external="),
        fmt::format("protocol.file.allow={}", file_remotes_allowed ? "always" : "never")}) {
    cmd.argv.push_back("-c");
    cmd.argv.push_back(setting);
  }
  std::vector<std::string> names = repo_filter_names(folder);
  // The comparison is exact, so a configured "LFS" still gets "lfs" added.
  if (std::find(names.begin(), names.end(), "lfs") == names.end()) names.emplace_back("lfs");
  std::size_t index = 0;
  // Key and value share one number, counted from 0. With "lfs" alone the pairs are 0 to 3 and the
  // count becomes 4.
  auto set_pair = [&](std::string key, std::string value) {
    cmd.env.emplace_back(fmt::format("GIT_CONFIG_KEY_{}", index), std::move(key));
    cmd.env.emplace_back(fmt::format("GIT_CONFIG_VALUE_{}", index), std::move(value));
    ++index;
  };
  for (const auto& n : names) {
    for (const char* what : {"clean", "smudge", "process"}) set_pair(fmt::format("filter.{}.{}", n, what), "");
    set_pair(fmt::format("filter.{}.required", n), "false");
  }
  // Has to follow the entry by which git_command() removes this variable, since the last change
  // wins.
  cmd.env.emplace_back("GIT_CONFIG_COUNT", std::to_string(index));
  return cmd;
}

std::expected<bool, RepoError> check_ref_format(const platform::fs::Path& folder, std::string_view name,
                                                bool branch) {
  // Git would read a leading '-' as an option, and an argument ends at NUL, so "a\0b" would be
  // checked as "a". An empty name goes on to git.
  if (!name.empty() && (name.front() == '-' || name.find('\0') != std::string_view::npos)) return false;
  GitCommand cmd = safe_git_command(folder);
  cmd.argv.push_back("check-ref-format");
  if (branch) cmd.argv.push_back("--branch");
  cmd.argv.emplace_back(name);
  auto r = run_git_short(std::move(cmd));
  if (r) return true;
  // A non-zero exit is git's no; the remaining kinds, a time-out included, also end as false.
  if (r.error().kind() == GitError::Kind::CannotRun) return std::unexpected(RepoError::git(r.error().message()));
  return false;
}

}  // namespace carrivo::git
