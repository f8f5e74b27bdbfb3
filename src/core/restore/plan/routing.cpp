#include "core/restore/plan/routing.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace carrivo::restore::plan {

void route_items(RestorePlan& plan, bool configs_on, bool history_on, const ConfigPathAllowed& allowed) {
  std::vector<std::string> refused_items;
  for (auto& e : plan.entries) {
    if (e.action.is(ActionKind::NotRestored)) continue;
    const std::string_view name = e.item_name;
    std::optional<std::string> reason;
    if (name.starts_with("repos/") || name.starts_with("repos-files/")) {
      reason = std::string(kRepositoryReason);
    } else if (name == "configs/extensions") {
      reason = std::string(kExtensionReason);
    } else if (name.starts_with("configs/") && plan.is_redirected(name) && allowed &&
               !allowed(name.substr(8), e.stored_path)) {
      reason = fmt::format("not an expected {} config file", name.substr(8));
      if (std::find(refused_items.begin(), refused_items.end(), name) == refused_items.end())
        refused_items.emplace_back(name);
    } else if (!configs_on && name.starts_with("configs/")) {
      reason = "not restored: --no-configs";
    } else if (!history_on && name.starts_with("history/")) {
      reason = "not restored: --no-history";
    }
    if (reason) {
      e.action = PlanAction::not_restored(std::move(*reason));
      e.staged.reset();
    }
  }
  for (const auto& name : refused_items)
    plan.warnings.push_back(fmt::format("{}: files that are not an expected {} config file were skipped.", name,
                                        std::string_view(name).substr(8)));
}

}  // namespace carrivo::restore::plan
