/*
 * Looks up the environment variables that name folders and the program search path. A Location is
 * first mapped to its variable name; the value is then handed out raw, or passed through
 * dir_from_env and dir_from_value, which demand an absolute path and resolve it. Nothing is kept
 * between calls, so a change to the environment shows at the next one.
 */
#include "core/paths/locations.hpp"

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
  while (!comps.empty() && comps.back().kind == ComponentKind::Name) {
    missing.push_back(comps.back().text);
    comps.pop_back();
    if (comps.empty()) break;
    if (auto c = fs::canonical(fs::path_from_utf8(paths::join_components(comps, paths::kNativeStyle)))) {
      fs::Path out = *c;
      // The names were gathered from the end, so they go back in reverse: "two" then "one"
      // gathered below /real gives /real/one/two.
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

std::string_view location_variable(Location location) {
  switch (location) {
    case Location::CarrivoHome:
      return "CARRIVO_HOME";
    case Location::AppData:
      return "APPDATA";
    case Location::LocalAppData:
      return "LOCALAPPDATA";
    case Location::XdgConfigHome:
      return "XDG_CONFIG_HOME";
    case Location::Home:
      return "HOME";
    case Location::UserProfile:
      return "USERPROFILE";
  }
  // Reached only by a value outside the enumerators, as each of them returns above.
  return {};
}

std::optional<std::string> location_text(Location location) { return platform::get_env(location_variable(location)); }

std::optional<fs::Path> location_dir(Location location) { return dir_from_env(location_variable(location)); }

std::optional<std::string> search_path_text() { return platform::get_env("PATH"); }

}  // namespace carrivo::paths
