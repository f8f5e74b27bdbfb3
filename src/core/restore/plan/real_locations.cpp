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
    if (name.size() < 8) continue;
    if (name.starts_with("configs/")) {
      if (!configs_on) continue;
      const std::string_view id = std::string_view(name).substr(8);
      if (known_group(id)) {
        if (auto base = config_base ? config_base(id) : std::nullopt)
          out.locations.emplace(name, *base);
        else
          cannot_place(name);
      } else if (id == "extensions") {
        continue;
      } else {
        out.warnings.push_back(fmt::format("{}: unknown config, restored under the target folder instead", name));
      }
    } else if (name.starts_with("history/")) {
      if (!history_on) continue;
      const std::string_view tool = std::string_view(name).substr(8);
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

std::optional<std::string> check_real_location(const platform::fs::Path& folder) {
  return paths::path_components_from_home(folder);
}

}  // namespace carrivo::restore::plan
