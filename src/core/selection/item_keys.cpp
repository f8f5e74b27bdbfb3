/*
 * Builds the text keys that name review rows and compares them. Folder and repository keys hold
 * the normalised path as valid UTF-8; keys_match puts both sides in canonical form before
 * lower-casing them.
 */
#include "core/selection/item_keys.hpp"

#include "core/paths/paths.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace carrivo::selection {

namespace fs = platform::fs;

namespace {

std::string normalized_text(const fs::Path& folder) {
  return text::to_valid_utf8(fs::path_to_utf8(paths::normalize_path(folder)));
}

}  // namespace

std::string folder_item_key(const fs::Path& folder) { return "folder:" + normalized_text(folder); }

std::string repo_item_key(const fs::Path& folder) { return "repo:" + normalized_text(folder); }

std::string config_item_key(std::string_view id) { return "config:" + std::string(id); }

std::string canonical_item_key(std::string_view key) {
  // Only a folder key is rebuilt: "FOLDER:/work/./site" becomes "folder:/work/site", while
  // "repo:/x/." comes back unchanged.
  if (key.size() >= 7) {
    if (text::iequals_ascii(key.substr(0, 7), "folder:")) return folder_item_key(fs::path_from_utf8(key.substr(7)));
  }
  return std::string(key);
}

bool keys_match(std::string_view a, std::string_view b) {
  return text::lowercase(canonical_item_key(a)) == text::lowercase(canonical_item_key(b));
}

}  // namespace carrivo::selection
