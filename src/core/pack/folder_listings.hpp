// Folder listings kept by one walk for the walks of the same tree after it. A backup looks at each
// chosen folder several times (for repositories, for its entries, for agent files); with the
// listings kept, each folder is read from the disk once per run, and every walk sees the same
// entries.
#pragma once

#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/fs.hpp"

namespace carrivo::pack {

class FolderListings {
 public:
  using Listing = std::vector<platform::fs::DirEntry>;

  // Keeps the listing of `folder`, as the walk that listed it names the folder.
  void keep(const platform::fs::Path& folder, Listing entries);
  // The listing kept for `folder`, or nullptr; it stays kept.
  const Listing* find(const platform::fs::Path& folder) const;
  // The listing kept for `folder`, no longer kept: a walk that is the last to need it frees it.
  std::optional<Listing> take(const platform::fs::Path& folder);
  bool empty() const { return by_folder_.empty(); }

 private:
  std::unordered_map<platform::fs::Path::string_type, Listing> by_folder_;
};

// The listing of `folder`: the one kept in `kept` when there is one (taken from it), else read from
// the disk.
platform::IoResult<FolderListings::Listing> take_or_list(const platform::fs::Path& folder,
                                                         FolderListings* kept);

}  // namespace carrivo::pack
