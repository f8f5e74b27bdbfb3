// The capture of one repository as two items: a record item ("repo" kind: repo.json, the bundle and
// the two diffs) and a working-tree item ("repofiles" kind: the files the history does not hold).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pack/scan_options.hpp"
#include "core/git/repo_error.hpp"
#include "core/pack/pack.hpp"
#include "core/repo/capture/capture_work.hpp"
#include "core/repo/capture/repo_search.hpp"

namespace carrivo::repo {

using git::RepoError;

struct RepoCapture {
  pack::PackedItem repo_item;
  std::vector<std::string> notes;  // the same texts as repo.json's notes
  std::optional<pack::PackedItem> files_item;
  std::uint64_t repo_bytes = 0;     // the record item's size
  std::uint64_t changed_files = 0;  // taken from the changed and untracked files
  std::uint64_t ignored_files = 0;  // taken from the agent and ignored files
  bool unpushed = false;            // a bundle was kept
  bool full_bundle = false;         // the kept bundle holds the whole history
};

// Captures the repository into a new numbered folder below `repos_pending_folder` (see
// repos_pending_folder()), which stays while the items refer to its files; a failed capture removes
// it. A candidate refused by git for its ownership gives DubiousOwnership and makes nothing.
// `agent_files`: '/'-separated paths relative to the repository folder. A bundle of the whole
// history is kept up to `full_bundle_limit_kib` (see full_bundle_limit_kib()).
std::expected<RepoCapture, RepoError> capture_repository(const RepoCandidate& candidate,
                                                         std::string_view repo_item_name,
                                                         std::string_view files_item_name,
                                                         const std::vector<std::string>& agent_files,
                                                         const pack::ScanOptions& options,
                                                         const fs::Path& repos_pending_folder,
                                                         std::uint64_t full_bundle_limit_kib = kDefaultFullBundleKib);

}  // namespace carrivo::repo
