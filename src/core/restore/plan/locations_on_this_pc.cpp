// The default lookups of real locations and routing: this PC's configuration groups and home folder.
#include "core/discover/config_groups.hpp"
#include "core/paths/paths.hpp"
#include "core/restore/plan/real_locations.hpp"
#include "core/restore/plan/routing.hpp"

namespace carrivo::restore::plan {

// Passes on only the manifest of the staged backup; the home folder is looked up anew on each
// call.
RealLocations resolve_real_locations(const stage::StagedBackup& staged, bool configs_on, bool history_on) {
  return resolve_real_locations(
      staged.manifest, configs_on, history_on, [](std::string_view id) { return discover::config_group_base(id); },
      paths::home_dir());
}

// Base folders and file patterns come from two separate lookups, both keyed by the group id.
std::vector<RealPlace> guarded_places() {
  return guarded_places([](std::string_view id) { return discover::config_group_base(id); },
                        [](std::string_view id) { return discover::config_group_patterns(id); });
}

// Changes the plan in place. The lookup answers for one path within one configuration group.
void route_items(RestorePlan& plan, const ItemKindsOn& kinds) {
  route_items(plan, kinds,
              [](std::string_view id, std::string_view path) { return discover::config_path_allowed(id, path); });
}

}  // namespace carrivo::restore::plan
