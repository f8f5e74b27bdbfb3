// Executable bits of the paths staged from the working-tree files: set in the index to what the
// backed-up repository had, from the captured staged diff's mode lines or else from the recorded
// file modes compared with HEAD.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/manifest/manifest.hpp"
#include "core/repo/restore/repo_plan.hpp"
#include "core/repo/restore/repo_restore.hpp"
#include "platform/fs.hpp"

namespace carrivo::repo {

// Path -> wanted executable flag ("+x" for true).
using ModeChanges = std::map<std::string, bool>;

// Adds at most the step "modes" and one warning.
void restore_exec_bits(RebuildContext& ctx, const RepoPlan& plan, const std::vector<std::string>& staged_paths);

// (path, executable) of the File entries in the set that have a recorded mode, in entry order.
std::vector<std::pair<std::string, bool>> names_in_set(const std::vector<manifest::Entry>& entries,
                                                       const std::unordered_set<std::string>& set);

// The mode changes that a staged diff names for the paths in the set; an unreadable diff gives none.
ModeChanges mode_changes_from_diff(const platform::fs::Path& diff, const std::unordered_set<std::string>& set);

// The reading behind mode_changes_from_diff, one line (without its line feed) at a time.
class StagedDiffModes {
 public:
  static constexpr std::size_t kMaxLine = 4096;  // a longer line is skipped whole
  void line(std::string_view raw);
  ModeChanges take(const std::unordered_set<std::string>& set);

 private:
  std::optional<std::string> current_;
  ModeChanges changes_;
};

}  // namespace carrivo::repo
