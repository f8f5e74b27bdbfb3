/*
 * Picks the configuration folder from the first location that holds text, in a fixed order of
 * preference.
 */
#include "core/state/config_dir.hpp"

#include <optional>
#include <string>

#include "core/paths/locations.hpp"
#include "platform/fs.hpp"

namespace carrivo::state {

namespace {

using paths::Location;

// An empty value counts as unset, so the search moves on; blanks are not trimmed.
std::optional<std::string> non_empty(Location location) {
  auto v = paths::location_text(location);
  if (v && !v->empty()) return v;
  return std::nullopt;
}

}  // namespace

std::filesystem::path config_dir() {
  // Taken as it stands, with no "carrivo" folder added below it.
  if (auto v = non_empty(Location::CarrivoHome)) return platform::fs::path_from_utf8(*v);
  if (auto v = non_empty(Location::AppData)) return platform::fs::path_from_utf8(*v) / "carrivo";
  if (auto v = non_empty(Location::XdgConfigHome)) return platform::fs::path_from_utf8(*v) / "carrivo";
  auto home = non_empty(Location::Home);
  if (!home) home = non_empty(Location::UserProfile);
  if (home) return platform::fs::path_from_utf8(*home) / ".config" / "carrivo";
  return std::filesystem::path(".carrivo");
}

}  // namespace carrivo::state
