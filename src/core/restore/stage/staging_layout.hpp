// The records that staging hands on: what was left out of the staging folder and why.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace carrivo::restore::stage {

// One entry or item left out of the staging folder, or a note about one (a link that the apply
// creates later). For a record about a whole item, `path` is the item's name.
struct StagingSkip {
  std::string item;
  std::string path;
  std::string reason;

  bool operator==(const StagingSkip&) const = default;
};

// (item id, stored path) of an entry that is not staged.
struct SkippedEntry {
  std::string item;
  std::string path;

  bool operator==(const SkippedEntry&) const = default;
};

struct StagingLayout {
  std::vector<StagingSkip> skips;
  std::vector<SkippedEntry> skipped;
  // (item position, entry position) of every entry in `skipped`; only used while laying out.
  std::set<std::pair<std::size_t, std::size_t>> skipped_index;
};

}  // namespace carrivo::restore::stage
