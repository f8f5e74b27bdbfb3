// The item keys the list command shows and matches: "folder:" with the normalised path, "config:"
// with a group id; a typed "folder:" key is compared by its normalised path.
#pragma once

#include <string>
#include <string_view>

#include "platform/fs.hpp"

namespace carrivo::cli {

std::string folder_item_key(const platform::fs::Path& folder);
std::string config_item_key(std::string_view id);
std::string canonical_item_key(std::string_view key);
bool keys_match(std::string_view a, std::string_view b);

}  // namespace carrivo::cli
