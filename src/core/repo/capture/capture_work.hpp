// The working state of one repository capture, shared by its working-tree and history steps.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/git/capture_commands.hpp"
#include "core/repo/capture/repo_meta.hpp"
#include "core/repo/capture/repo_search.hpp"

namespace carrivo::repo {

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
};

}  // namespace carrivo::repo
