// The working state of one repository capture, shared by its working-tree and history steps.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/git/capture_commands.hpp"
#include "core/repo/capture/repo_meta.hpp"
#include "core/repo/capture/repo_search.hpp"

namespace carrivo::repo {

inline constexpr std::uint64_t kDefaultFullBundleKib = 1048576;  // 1 GiB

// The four selection lists, in the order their number gives.
enum SelectionList : std::uint8_t { kChangedList = 0, kAgentList = 1, kUntrackedList = 2, kIgnoredList = 3 };

struct CaptureWork {
  const RepoCandidate& candidate;
  git::GitContext ctx;          // the repository folder and the scan's cancel flag
  fs::Path folder;              // the capture folder
  std::vector<std::string> notes;          // shown in the review list and stored in repo.json
  std::vector<std::string> file_warnings;  // added to the working-tree item's warnings
  RepoMeta meta;
  std::array<std::vector<std::string>, 4> lists;
  std::uint64_t full_bundle_limit_kib = kDefaultFullBundleKib;  // the largest full bundle kept
};

}  // namespace carrivo::repo
