/*
 * Keeps folder listings in a hash map keyed by the native text of the path, so a folder is found
 * again only under the spelling it was kept with.
 */
#include "core/pack/folder_listings.hpp"

#include <utility>

namespace carrivo::pack {

namespace fs = platform::fs;

void FolderListings::keep(const fs::Path& folder, Listing entries) {
  // A second listing for the same folder replaces the first.
  by_folder_.insert_or_assign(folder.native(), std::move(entries));
}

const FolderListings::Listing* FolderListings::find(const fs::Path& folder) const {
  auto at = by_folder_.find(folder.native());
  return at == by_folder_.end() ? nullptr : &at->second;
}

std::optional<FolderListings::Listing> FolderListings::take(const fs::Path& folder) {
  auto node = by_folder_.extract(folder.native());
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

platform::IoResult<FolderListings::Listing> take_or_list(const fs::Path& folder, FolderListings* kept) {
  if (kept != nullptr) {
    if (auto listing = kept->take(folder)) return std::move(*listing);
  }
  // A listing read here is not added to `kept`.
  return fs::list_dir(folder);
}

}  // namespace carrivo::pack
