// Where the configuration and history items of a backup belong on this PC: the real folder of each
// item that has one here, and a warning for each that stays below the target folder instead.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/manifest/manifest.hpp"
#include "core/restore/plan/restore_plan.hpp"
#include "core/restore/stage/stage_backup.hpp"
#include "platform/fs.hpp"

namespace carrivo::restore::plan {

struct RealLocations {
  // Item name (as stored) -> the folder that the item's root is written into.
  std::map<std::string, platform::fs::Path> locations;
  // One line per item that stays below the target folder for a reason the user should see.
  std::vector<std::string> warnings;
};

// The base folder of a configuration group on this PC (nothing when it cannot be determined).
using ConfigBaseLookup = std::function<std::optional<platform::fs::Path>(std::string_view group_id)>;

// Never fails. Uses the configuration groups of this PC and the home folder.
RealLocations resolve_real_locations(const stage::StagedBackup& staged, bool configs_on, bool history_on);
// The same with the group folders and the home folder given (tests, and callers that know them).
RealLocations resolve_real_locations(const manifest::Manifest& manifest, bool configs_on, bool history_on,
                                     const ConfigBaseLookup& config_base,
                                     const std::optional<platform::fs::Path>& home);

// The group patterns of a configuration group (nothing for a group without a list).
using ConfigPatternsLookup = std::function<std::optional<std::vector<std::string>>(std::string_view group_id)>;

// The places the configuration groups keep on this PC: the whole folder of each group that has
// one of its own (claude, codex, ssh, vscode, zed; the histories lie inside the first two), and for
// git and shell, kept in the home folder itself, each file their patterns name.
std::vector<RealPlace> guarded_places();
std::vector<RealPlace> guarded_places(const ConfigBaseLookup& config_base, const ConfigPatternsLookup& patterns);

// Sets `real_places` and marks the entries of items outside `redirected` whose destination is at
// or below one of them (compared without regard to case). The first place that holds an entry wins.
void mark_real_places(RestorePlan& plan, std::vector<RealPlace> places);

// Nothing when `folder` may be written into; else the reason (a link, junction or file on the way
// down from the home folder or the root, or a folder that cannot be inspected).
std::optional<std::string> check_real_location(const platform::fs::Path& folder);

}  // namespace carrivo::restore::plan
