// Backup names of items moved aside under the backup policy ("name.bak-STAMP", then "-1", "-2", ...),
// moves that never replace anything, and putting an item back when its replacement failed.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/restore/apply/apply_report.hpp"
#include "core/restore/plan/restore_plan.hpp"
#include "platform/fs.hpp"
#include "platform/io_error.hpp"

namespace carrivo::restore::apply {

inline constexpr std::uint32_t kMaxBackupCounter = 10000;

// The item's own name (cut to fit 255 UTF-8 bytes with the suffix) and ".bak-STAMP" or
// ".bak-STAMP-N", in the item's folder.
platform::fs::Path make_backup_name(const platform::fs::Path& item, std::string_view stamp, std::uint32_t counter);

// Moves the item (file, folder with its contents, or link as a link) to the first free backup name;
// "no free backup name" when all 10001 are taken.
platform::IoResult<platform::fs::Path> rename_to_backup_name(std::string_view stamp, const platform::fs::Path& item);

// A move that fails with AlreadyExists instead of replacing, for files, folders and links alike.
platform::IoStatus rename_no_replace(const platform::fs::Path& from, const platform::fs::Path& to);

// Moves the item back from `backup` to the entry's destination; on success the rename leaves the
// report, on failure a line in `failed` says where the item is.
void put_back_existing(ApplyReport& report, const plan::PlanEntry& entry, const platform::fs::Path& backup);

}  // namespace carrivo::restore::apply
