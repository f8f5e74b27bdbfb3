// The restore's reports on standard output: the Restore report after the apply, the extension
// preview and the Editor extensions report. Every text that came from the backup, the disk or an
// external program is shown with its control characters escaped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/restore/apply/apply_report.hpp"
#include "core/restore/apply/extensions.hpp"
#include "core/restore/plan/restore_plan.hpp"

namespace carrivo::cli::restore_cmd {

inline constexpr std::string_view kNotInstalledNote =
    "Not installed by carrivo v1: project dependencies and tools (npm, pip, cargo, ...); reinstall them "
    "yourself.";

// The entries of secret items that the plan skipped, counted per item name in plan order: their
// names are never shown.
struct SecretSkips {
  std::vector<std::pair<std::string, std::uint64_t>> per_item;
  std::uint64_t total = 0;
};
// Takes the secret items' entries out of the report's skipped_by_plan and counts them.
SecretSkips take_secret_skips(restore::apply::ApplyReport& report,
                              const restore::plan::RestorePlan& plan);

// The stop line, the heading, the seven counts, the sections and the closing note. The plan's
// warnings follow the report's own in "Warnings". The skipped entries of secret items count in
// "skipped (plan)" and get one line per item in "Skipped by the plan".
std::string render_restore_report(const restore::apply::ApplyReport& report,
                                  const std::vector<std::string>& plan_warnings, bool verbose,
                                  const SecretSkips& secret_skips = {});

// "{id}@{version}" when a version was saved for the id (exact spelling), else the id.
std::string extension_with_version(const restore::apply::SavedExtensionLists& lists,
                                   std::string_view id);

// Nothing when the lists hold no id, no name and no warning.
std::string render_extensions_preview(const restore::apply::SavedExtensionLists& lists,
                                      bool no_extensions, bool verbose);
void print_extensions_preview(const restore::apply::SavedExtensionLists& lists, bool no_extensions,
                              bool verbose);

std::string render_extensions_report(const restore::apply::SavedExtensionLists& lists,
                                     const restore::apply::ExtensionInstallReport* installs,
                                     std::optional<std::string_view> reason);
void print_extensions_report(const restore::apply::SavedExtensionLists& lists,
                             const restore::apply::ExtensionInstallReport* installs,
                             std::optional<std::string_view> reason);

}  // namespace carrivo::cli::restore_cmd
