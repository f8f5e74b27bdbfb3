// Marks the plan entries that another step restores (repositories, extension lists), that the
// options leave out, or that a redirected configuration group does not expect.
#pragma once

#include <functional>
#include <string_view>

#include "core/restore/plan/restore_plan.hpp"

namespace carrivo::restore::plan {

inline constexpr std::string_view kRepositoryReason = "handled by the repository restore";
inline constexpr std::string_view kExtensionReason = "handled by the extension installer";

// Whether a configuration group expects a file at this stored path.
using ConfigPathAllowed = std::function<bool(std::string_view group_id, std::string_view stored_path)>;

// The item kinds the command line leaves in (--no-configs, --no-history, --no-repos).
struct ItemKindsOn {
  bool configs = true;
  bool history = true;
  bool repos = true;
};

// Never fails; changes actions and staged paths and appends warnings.
void route_items(RestorePlan& plan, const ItemKindsOn& kinds);
void route_items(RestorePlan& plan, const ItemKindsOn& kinds, const ConfigPathAllowed& allowed);

}  // namespace carrivo::restore::plan
