/*
 * Gives each row kind the word shown in brackets on its line.
 */
#include "core/selection/review_item.hpp"

namespace carrivo::selection {

std::string_view item_kind_name(ItemKind kind) {
  switch (kind) {
    case ItemKind::Folder:
      return "folder";
    case ItemKind::Config:
      return "config";
    case ItemKind::History:
      return "history";
    case ItemKind::Repo:
      return "repo";
    case ItemKind::Extras:
      return "extras";
  }
  // Reached only by a value outside the enumerators.
  return "extras";
}

}  // namespace carrivo::selection
