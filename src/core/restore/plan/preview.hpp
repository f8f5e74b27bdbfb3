// The text shown before a restore asks whether to apply: the target, one line of counts per item,
// the totals, and the lists of what would be overwritten, what is skipped and the warnings.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/restore/plan/restore_plan.hpp"

namespace carrivo::restore::plan {

// The whole preview, without a final line end. Never fails.
std::string render_plan_preview(const RestorePlan& plan, bool verbose);

// "1023 B", "1.0 KiB", "1024.0 KiB", "1.0 MiB", "1.00 GiB".
std::string format_size(std::uint64_t bytes);

std::string plan_entry_label(const PlanEntry& entry);
std::string plan_entry_label_with_location(const RestorePlan& plan, const PlanEntry& entry);

using SecretIds = std::set<std::string, std::less<>>;
std::string overwrite_entry_line(const RestorePlan& plan, const SecretIds& secret_ids, const PlanEntry& entry);
// Nothing for an entry that is not NotRestored.
std::optional<std::string> skipped_entry_line(const RestorePlan& plan, const SecretIds& secret_ids,
                                              const PlanEntry& entry);
std::vector<std::string> collect_skipped_lines(const RestorePlan& plan, const SecretIds& secret_ids);
// Appends "\n<heading> (<n>):\n" and the lines (40 at most unless verbose); nothing for no lines.
void write_preview_section(std::string& out, std::string_view heading, const std::vector<std::string>& lines,
                           bool verbose);

}  // namespace carrivo::restore::plan
