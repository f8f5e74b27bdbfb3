/*
 * Turns a folder path taken from an environment variable into canonical form, peeling missing
 * names off its end until an ancestor resolves and then putting them back.
 */
#include "core/paths/dir_from_env.hpp"

#include <string>
#include <vector>

#include "core/paths/components.hpp"
#include "platform/env.hpp"

namespace carrivo::paths {

namespace fs = platform::fs;

std::optional<fs::Path> dir_from_value(std::string_view value) {
  using paths::ComponentKind;
  if (value.empty() || !paths::is_absolute(value, paths::kNativeStyle)) return std::nullopt;
  if (auto c = fs::canonical(fs::path_from_utf8(value))) return *c;
  auto comps = paths::split_path(value, paths::kNativeStyle);
  std::vector<std::string_view> missing;  // nearest the end first
  // Only plain names may be peeled off: dropping a ".." would change which folder the rest means,
  // so the loop ends there and the value is returned as given.
  while (!comps.empty() && comps.back().kind == ComponentKind::Name) {
    missing.push_back(comps.back().text);
    comps.pop_back();
    if (comps.empty()) break;
    if (auto c = fs::canonical(fs::path_from_utf8(paths::join_components(comps, paths::kNativeStyle)))) {
      fs::Path out = *c;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= fs::path_from_utf8(*it);
      return out;
    }
  }
  return fs::path_from_utf8(value);
}

std::optional<fs::Path> dir_from_env(std::string_view name) {
  const auto value = platform::get_env(name);
  if (!value) return std::nullopt;
  return dir_from_value(*value);
}

}  // namespace carrivo::paths
