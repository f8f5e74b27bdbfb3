// Recreating a stored link: only relative symbolic links whose target stays at or below the link's
// own folder; any other target is refused and reported, never followed.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/restore/plan/restore_plan.hpp"

namespace carrivo::restore::apply {

inline constexpr std::string_view kLinkPrivilegeHint = "needs Developer Mode or administrator on Windows";

struct LinkFailure {
  std::string message;
  bool privilege_hint = false;  // the system refused the link (not our target checks)

  // The text recorded in the report.
  std::string report_message() const;
};

bool is_safe_link_target(std::string_view target);

std::expected<void, LinkFailure> create_link(const plan::PlanEntry& entry);

}  // namespace carrivo::restore::apply
