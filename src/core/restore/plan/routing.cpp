/*
 * Walks a built plan once and turns entries into NotRestored by their item's name: those another
 * step handles, those the options leave out and those a redirected configuration group does not
 * expect. The first matching rule supplies the reason. Items with refused files are collected on
 * the way and get one warning each after the loop.
 */
#include "core/manifest/item_names.hpp"
#include "core/restore/plan/routing.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/selection/archive_names.hpp"

namespace carrivo::restore::plan {

using manifest::kConfigsPrefix;

void route_items(RestorePlan& plan, const ItemKindsOn& kinds, const ConfigPathAllowed& allowed) {
  std::vector<std::string> refused_items;
  for (auto& e : plan.entries) {
    const std::string_view name = e.item_name();
    const bool is_repo = manifest::is_repo_item(name);
    // --no-repos speaks for every repository entry, even one the plan had already left out.
    if (e.action.is(ActionKind::NotRestored) && (kinds.repos || !is_repo)) continue;
    std::optional<std::string> reason;
    if (is_repo) {
      reason = kinds.repos ? std::string(kRepositoryReason) : "not restored: --no-repos";
    } else if (name == manifest::kExtensionListsItem) {
      // Tested ahead of the configuration rules because this item's name also begins with the
      // configs prefix; --no-configs therefore does not change its reason.
      reason = std::string(kExtensionReason);
    } else if (name.starts_with(kConfigsPrefix) && plan.is_redirected(name) && allowed &&
               !allowed(name.substr(kConfigsPrefix.size()), e.stored_path)) {
      reason = fmt::format("not an expected {} config file", name.substr(kConfigsPrefix.size()));
      // A linear search keeps each name once, in the order of first refusal.
      if (std::find(refused_items.begin(), refused_items.end(), name) == refused_items.end())
        refused_items.emplace_back(name);
    } else if (!kinds.configs && name.starts_with(kConfigsPrefix)) {
      reason = "not restored: --no-configs";
    } else if (!kinds.history && name.starts_with(manifest::kHistoryPrefix)) {
      reason = "not restored: --no-history";
    }
    if (reason) e.action = PlanAction::not_restored(std::move(*reason));
  }
  for (const auto& name : refused_items)
    plan.warnings.push_back(fmt::format("{}: files that are not an expected {} config file were skipped.", name,
                                        std::string_view(name).substr(kConfigsPrefix.size())));
}

}  // namespace carrivo::restore::plan
