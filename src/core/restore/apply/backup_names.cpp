/*
 * Moves an item aside to a backup name in its own folder and moves it back, both with a rename
 * that refuses to replace. rename_to_backup_name takes one candidate after another from
 * make_backup_name, counter 0 first, and lets rename_no_replace try each until one succeeds.
 * put_back_existing goes the other way and keeps the report's lists in step with where the item
 * ended up.
 */
#include "core/restore/apply/backup_names.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/paths/paths.hpp"
#include "core/text/utf8.hpp"

namespace carrivo::restore::apply {

namespace fs = platform::fs;

namespace {

constexpr std::size_t kMaxNameBytes = 255;

}  // namespace

fs::Path make_backup_name(const fs::Path& item, std::string_view stamp, std::uint32_t counter) {
  const std::string suffix = counter == 0 ? fmt::format(".bak-{}", stamp) : fmt::format(".bak-{}-{}", stamp, counter);
  const fs::Path own = item.filename();
  if (own.empty()) return fs::Path(item.native() + fs::path_from_utf8(suffix).native());
  const std::string own_text = fs::path_to_utf8(own);
  // A name that fits is joined in its native form, so it does not pass through the UTF-8 clean-up
  // below. A 235-byte name and a 20-byte suffix make exactly 255 and are not cut.
  if (own_text.size() + suffix.size() <= kMaxNameBytes)
    return item.parent_path() / fs::Path(own.native() + fs::path_from_utf8(suffix).native());
  std::string kept = text::to_valid_utf8(own_text);
  while (!kept.empty() && kept.size() + suffix.size() > kMaxNameBytes) {
    // Drop one whole character: its continuation bytes, then its lead byte.
    while (!kept.empty() && (static_cast<unsigned char>(kept.back()) & 0xC0) == 0x80) kept.pop_back();
    if (!kept.empty()) kept.pop_back();
  }
  return item.parent_path() / fs::path_from_utf8(kept + suffix);
}

platform::IoResult<fs::Path> rename_to_backup_name(std::string_view stamp, const fs::Path& item) {
  for (std::uint32_t n = 0; n <= kMaxBackupCounter; ++n) {
    fs::Path candidate = make_backup_name(item, stamp, n);
    // The move itself tests whether the name is free. A check beforehand would leave a gap in
    // which another process could take the name.
    auto r = rename_no_replace(item, candidate);
    if (r) return candidate;
    if (r.error().kind != platform::IoKind::AlreadyExists) return std::unexpected(r.error());
  }
  return std::unexpected(platform::IoError::other("no free backup name"));
}

platform::IoStatus rename_no_replace(const fs::Path& from, const fs::Path& to) {
  if (auto info = fs::symlink_status(from); !info) return std::unexpected(info.error());
  // One no-replace move of the entry itself, whatever it is: a folder moves with its contents, a
  // link or junction as a link. (A plain POSIX rename would replace an empty folder.)
  return fs::rename_no_replace(from, to);
}

void put_back_existing(ApplyReport& report, const plan::PlanEntry& entry, const fs::Path& backup) {
  if (auto r = apply::rename_no_replace(backup, entry.destination); !r) {
    report.failed.emplace_back(
        entry.destination,
        fmt::format("restore failed AND the original could not be put back ({}); the original is at {}",
                    platform::system_text(r.error()), fs::path_to_utf8(backup)));
    return;
  }
  // Both paths must match, so another backup of the same destination stays listed.
  std::erase_if(report.backed_up, [&](const auto& pair) {
    return paths::same_path(pair.first, entry.destination) && paths::same_path(pair.second, backup);
  });
}

}  // namespace carrivo::restore::apply
