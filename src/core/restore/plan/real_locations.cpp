/*
 * Sorts out which items of a manifest belong in a folder of their own on this PC, and which plan
 * entries reach such a folder although their item was not sent there. Resolving goes by item name
 * and the caller's lookups, and turns a failed lookup into a warning instead of an error. The
 * places that guarded_places collects are handed to mark_real_places, which needs a plan whose
 * target, entries and redirected names are already filled in: it skips redirected items and
 * rebuilds every other item's root from the target.
 */
#include "core/manifest/item_names.hpp"
#include "core/restore/plan/real_locations.hpp"

#include <fmt/format.h>

#include "core/paths/paths.hpp"

namespace carrivo::restore::plan {

namespace {

constexpr std::string_view kKnownGroups[] = {"git", "ssh", "zed", "codex", "shell", "claude", "vscode"};

bool known_group(std::string_view id) {
  for (auto g : kKnownGroups)
    if (g == id) return true;
  return false;
}

}  // namespace

RealLocations resolve_real_locations(const manifest::Manifest& manifest, bool configs_on, bool history_on,
                                     const ConfigBaseLookup& config_base,
                                     const std::optional<platform::fs::Path>& home) {
  RealLocations out;
  auto cannot_place = [&](const std::string& name) {
    out.warnings.push_back(
        fmt::format("{}: its location cannot be determined on this PC, restored under the target folder instead", name));
  };
  for (const auto& item : manifest.items) {
    const std::string& name = item.name;
    // The test is for a present group, not a non-empty one: "configs/" gives an empty id, matches
    // no known group and ends in the unknown config warning.
    if (auto group = carrivo::manifest::config_group_of(name)) {
      if (!configs_on) continue;
      const std::string_view id = *group;
      if (known_group(id)) {
        // An empty std::function would throw when called, so a missing lookup counts as a base
        // that cannot be determined.
        if (auto base = config_base ? config_base(id) : std::nullopt)
          out.locations.emplace(name, *base);
        else
          cannot_place(name);
      } else if (id == "extensions") {
        // Extensions get neither a location nor a warning.
        continue;
      } else {
        out.warnings.push_back(fmt::format("{}: unknown config, restored under the target folder instead", name));
      }
    } else if (auto history_tool = carrivo::manifest::history_tool_of(name)) {
      if (!history_on) continue;
      const std::string_view tool = *history_tool;
      if (tool == "claude" || tool == "codex") {
        if (home)
          out.locations.emplace(name, tool == "claude" ? *home / ".claude" / "projects" : *home / ".codex" / "sessions");
        else
          cannot_place(name);
      } else {
        out.warnings.push_back(fmt::format("{}: unknown history, restored under the target folder instead", name));
      }
    }
  }
  return out;
}

std::vector<RealPlace> guarded_places(const ConfigBaseLookup& config_base, const ConfigPatternsLookup& patterns) {
  std::vector<RealPlace> out;
  if (!config_base) return out;
  for (std::string_view id : {"ssh", "claude", "codex", "vscode", "zed"})
    if (auto base = config_base(id)) out.push_back({std::string(id), *base});
  for (std::string_view id : {"git", "shell"}) {
    const auto base = config_base(id);
    const auto list = patterns ? patterns(id) : std::nullopt;
    // Both the base and the patterns are needed; a group lacking either adds no place.
    if (!base || !list) continue;
    for (std::string p : *list) {
      if (p.ends_with("/**")) p.resize(p.size() - 3);
      platform::fs::Path place = *base;
      std::size_t start = 0;
      for (;;) {
        const std::size_t slash = p.find('/', start);
        // Appends one component per pass: ".config/git/config" has slashes at 7 and 11, giving
        // ".config", "git" and, with npos as the length, the rest.
        place /= platform::fs::path_from_utf8(p.substr(start, slash == std::string::npos ? slash : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
      out.push_back({std::string(id), std::move(place)});
    }
  }
  return out;
}

void mark_real_places(RestorePlan& plan, std::vector<RealPlace> places) {
  // An entry refers to its place by a small number.
  if (places.size() > 255) places.resize(255);
  std::vector<std::vector<std::string>> place_components;
  place_components.reserve(places.size());
  for (const auto& p : places) place_components.push_back(paths::lowercase_components(p.path));

  // Only the entries of an item whose folder is, holds or lies inside a place are compared one by one.
  std::string item_id;
  std::vector<std::size_t> candidates;
  std::optional<std::uint8_t> whole_item;
  for (auto& e : plan.entries) {
    if (plan.is_redirected(e.item_name())) continue;
    // The comparison with the places is done once per run of entries with the same item id and
    // reused until the id changes.
    if (e.item_id() != item_id) {
      item_id = e.item_id();
      candidates.clear();
      whole_item.reset();
      platform::fs::Path root = plan.target;
      std::size_t start = 0;
      for (;;) {
        const std::size_t slash = e.item_name().find('/', start);
        root /= platform::fs::path_from_utf8(
            e.item_name().substr(start, slash == std::string::npos ? slash : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
      const auto root_components = paths::lowercase_components(root);
      for (std::size_t i = 0; i < places.size(); ++i) {
        // The item's root is at or below this place, so all its entries are too and need no
        // comparison of their own.
        if (paths::lowercase_within(root_components, place_components[i])) {
          whole_item = static_cast<std::uint8_t>(i + 1);
          break;
        }
        // The reverse case: the place lies inside the item's folder, so only some entries may
        // reach it.
        if (paths::lowercase_within(place_components[i], root_components)) candidates.push_back(i);
      }
    }
    if (whole_item) {
      e.real_place = *whole_item;
      continue;
    }
    if (candidates.empty()) continue;
    const auto components = paths::lowercase_components(e.destination.path());
    for (std::size_t i : candidates) {
      if (paths::lowercase_within(components, place_components[i])) {
        // Stored as index plus one, which leaves 0 for an entry on no place and makes 255 the
        // highest number a byte can hold.
        e.real_place = static_cast<std::uint8_t>(i + 1);
        break;
      }
    }
  }
  plan.real_places = std::move(places);
}

std::optional<std::string> check_real_location(const platform::fs::Path& folder) {
  return paths::path_components_from_home(folder);
}

}  // namespace carrivo::restore::plan
