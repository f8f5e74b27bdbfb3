// After an apply, limits the SSH files it wrote (and the real SSH folder) to the current user:
// icacls on Windows, owner-only modes elsewhere. Every problem becomes a warning of the report.
#pragma once

#include <optional>
#include <string>

#include "core/restore/apply/apply_report.hpp"
#include "core/restore/plan/restore_plan.hpp"
#include "platform/fs.hpp"

namespace carrivo::restore::apply {

void harden_ssh_permissions(const plan::RestorePlan& plan, ApplyReport& report);

}  // namespace carrivo::restore::apply
