// One staged file into place: copied into a temporary file next to the destination, its length
// checked, its time and mode set, flushed, and only then moved to its name without ever replacing
// anything. The destination holds either the complete file or what it held before.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel/cancel.hpp"
#include "core/restore/apply/apply_report.hpp"
#include "core/restore/plan/restore_plan.hpp"
#include "platform/fs.hpp"
#include "platform/io_error.hpp"

namespace carrivo::restore::apply {

inline constexpr std::string_view kTempPrefix = ".cv-tmp-";

// The mode a written file gets: secret items are owner-only, others at most 0755; files in a
// repository's hooks folder (a ".git" component followed by "hooks") never executable.
std::uint32_t effective_mode(bool secret, std::optional<std::uint32_t> stored_mode,
                             std::string_view stored_path = {});
// True for a stored path below a ".git" component's "hooks" folder, in any spelling of ".git".
bool is_git_hook_path(std::string_view stored_path);

// Success carries an optional warning (the read-only attribute could not be set).
std::expected<std::optional<std::string>, EntryFailure> write_staged_file(const plan::RestorePlan& plan,
                                                                          const CancelView& cancel,
                                                                          const plan::PlanEntry& entry);

// Moves a file without ever replacing an existing destination (AlreadyExists).
platform::IoStatus move_temp_into_place(const platform::fs::Path& from, const platform::fs::Path& to);
// Deletes a file, read-only or not; every error is dropped.
void remove_file_clearing_readonly(const platform::fs::Path& path);
// Sets the read-only attribute when `mode` lacks the owner-write bit.
platform::IoStatus apply_readonly_attribute(const platform::fs::Path& path, std::uint32_t mode);

}  // namespace carrivo::restore::apply
