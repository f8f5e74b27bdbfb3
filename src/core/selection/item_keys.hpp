// Item keys: "folder:" or "repo:" with the normalised path, "config:" with a group id, "history:"
// with a tool id; compared without regard to case, a typed "folder:" key by its normalised path.
#pragma once

#include <string>
#include <string_view>

#include "platform/fs.hpp"

namespace carrivo::selection {

std::string folder_item_key(const platform::fs::Path& folder);
std::string repo_item_key(const platform::fs::Path& folder);
std::string config_item_key(std::string_view id);
std::string canonical_item_key(std::string_view key);
bool keys_match(std::string_view a, std::string_view b);

}  // namespace carrivo::selection
