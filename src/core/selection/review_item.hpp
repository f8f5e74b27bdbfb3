// One row of the review list that the user edits before a backup: what it is, the key that names
// it on the command line and in the remembered left-out items, and the packed items it carries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/pack/pack.hpp"
#include "platform/fs.hpp"

namespace carrivo::selection {

enum class ItemKind : std::uint8_t { Folder = 0, Config = 1, History = 2, Repo = 3, Extras = 4 };

// "folder", "config", "history", "repo", "extras".
std::string_view item_kind_name(ItemKind kind);

struct ReviewItem {
  std::string key;                    // no two rows of one list have keys that match
  std::string label;
  std::vector<std::string> warnings;  // counted on the row's line, listed in the detailed form
  pack::PackedItem item;              // a captured repository's record item; else the packed folder or group
  std::vector<std::string> notes;     // always printed under the row
  // Folder rows: the repository folders left out of the folder's packing (they have rows of
  // their own).
  std::vector<platform::fs::Path> nested_repos;
  std::vector<pack::PackedItem> extra_items;  // a captured repository's working-tree files item
  std::uint64_t size = 0;
  std::uint64_t files = 0;
  bool secret = false;  // marked on screen; its warnings are never listed
  bool ticked = true;
  ItemKind kind = ItemKind::Folder;
};

// The rows in order; a row's number is its position plus 1.
using ReviewList = std::vector<ReviewItem>;

// Over the ticked rows.
struct ReviewTotals {
  std::uint64_t items = 0;
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};

}  // namespace carrivo::selection
