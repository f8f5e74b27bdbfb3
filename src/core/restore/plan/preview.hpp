// The text shown before a restore asks whether to apply: the target, one line of counts per item,
// the totals, and the lists of what would be overwritten, what is skipped and the warnings.
#pragma once

#include <cstdint>
#include <string>

#include "core/restore/plan/restore_plan.hpp"

namespace carrivo::restore::plan {

// The whole preview, without a final line end. Never fails.
std::string render_plan_preview(const RestorePlan& plan, bool verbose);

// "1023 B", "1.0 KiB", "1024.0 KiB", "1.0 MiB", "1.00 GiB".
std::string format_size(std::uint64_t bytes);

}  // namespace carrivo::restore::plan
