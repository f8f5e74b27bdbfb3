// The search for git repositories inside one chosen folder, and what the inspection of each found
// repository tells (branch, HEAD, remote, upstream, worktree, submodules, LFS). Only reads.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/git/repo_error.hpp"
#include "core/pack/folder_listings.hpp"
#include "core/pack/scan_options.hpp"
#include "platform/fs.hpp"

namespace carrivo::repo {

namespace fs = platform::fs;

// The display text of git's refusal of a repository of dubious ownership; the inspection's hint
// begins with it.
inline constexpr std::string_view kDubiousOwnershipText = "git refuses this repository (dubious ownership)";

struct RepoCandidate {
  fs::Path path;  // the chosen folder joined with the names below it, not made canonical
  std::string name;
  std::vector<std::string> warnings;
  std::optional<std::string> remote_url;  // as git prints it: pass through strip_url_credentials to show
  std::optional<std::string> branch;
  std::optional<std::string> head;
  std::optional<std::string> upstream;
  bool git_file = false;  // .git is neither a folder nor a link (a linked worktree)
  bool has_submodules = false;
  bool uses_lfs = false;
};

struct RepoSearchResult {
  std::vector<RepoCandidate> candidates;  // sorted by path
  std::vector<std::string> warnings;
};

inline constexpr std::size_t kSearchFolderLimit = 20000;
inline constexpr std::size_t kSearchDepthLimit = 8;

// The repositories in and below `root` (the root itself included). Uses the skip names and the
// cancel flag of `options`. Never fails. The listing of every folder it reads is kept in `keep`,
// when given, for the walks of the same folder after it.
RepoSearchResult find_repositories(const fs::Path& root, const pack::ScanOptions& options,
                                   pack::FolderListings* keep = nullptr);

// The candidate for a folder holding ".git", or NotARepository when it is not treated as one.
std::expected<RepoCandidate, git::RepoError> inspect_repository(const fs::Path& folder);

// Canonical where possible, '/' separators, no extended-length prefix or trailing '/', lower case.
bool same_folder(const fs::Path& a, const fs::Path& b);

bool has_dubious_ownership_warning(const std::vector<std::string>& warnings);

}  // namespace carrivo::repo
