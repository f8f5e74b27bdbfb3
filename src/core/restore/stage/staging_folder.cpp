/*
 * Creates, checks and sweeps the folders that restores stage into. The base has to exist before a
 * run folder is made, because the run folder is created as a single level below it. The sweep
 * recognises run folders by the name prefix they are created with. No state is kept between calls;
 * each one reads the file system afresh.
 */
#include "core/restore/stage/staging_folder.hpp"

#include <string>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/random.hpp"

namespace carrivo::restore::stage {

namespace fs = platform::fs;
using platform::IoError;
using platform::IoKind;
using platform::IoStatus;

fs::Path staging_base_dir() { return platform::temp_dir() / fs::path_from_utf8(kStagingBaseName); }

IoStatus create_staging_base(const fs::Path& base) {
  if (const fs::Path parent = base.parent_path(); !parent.empty()) {
    if (auto r = fs::create_dirs(parent); !r) return r;
  }
  // Creating first leaves no gap between looking for the name and taking it. Success means the
  // folder is new, so only AlreadyExists leads on to the checks below.
  if (auto r = fs::create_dir(base, fs::Access::OwnerOnly); r)
    return {};
  else if (r.error().kind != IoKind::AlreadyExists)
    return r;

  // Someone may have put the name there first (the temp folder may be shared): use it only when it is
  // our own real folder.
  auto info = fs::symlink_status(base);
  if (!info) return std::unexpected(std::move(info.error()));
  const std::string shown = fs::path_to_utf8(base);
  // Tested ahead of the folder check so that a link gets its own message.
  if (info->type == fs::EntryType::Link || (info->reparse_tag & fs::kReparseNameSurrogate) != 0) {
    return std::unexpected(
        IoError::of_kind(IoKind::PermissionDenied,
                         fmt::format("the staging folder {} is a symbolic link; refusing to use it", shown)));
  }
  if (!fs::is_real_folder(*info)) {
    return std::unexpected(
        IoError::of_kind(IoKind::AlreadyExists, fmt::format("the staging folder {} is not a folder", shown)));
  }
  if (!info->owned_by_current_user) {
    return std::unexpected(IoError::of_kind(
        IoKind::PermissionDenied,
        fmt::format("the staging folder {} belongs to another user; refusing to use it", shown)));
  }
  // Any bit for group or others counts: 0755 & 077 is 055, so the mode becomes 0700.
  if ((info->mode & 077) != 0) return fs::set_mode(base, 0700);
  return {};
}

platform::IoResult<fs::Path> create_run_staging_folder(const fs::Path& base) {
  IoError last = IoError::other("no staging folder name tried");
  for (int attempt = 0; attempt < kStagingNameAttempts; ++attempt) {
    const fs::Path candidate =
        base / fs::path_from_utf8(fmt::format("{}{:016x}", kStagingPrefix, platform::thread_random_u64()));
    auto r = fs::create_dir(candidate, fs::Access::OwnerOnly);
    if (r) return candidate;
    // Only a taken name is worth another try; a missing base would fail for every name.
    if (r.error().kind != IoKind::AlreadyExists) return std::unexpected(std::move(r.error()));
    last = std::move(r.error());
  }
  return std::unexpected(std::move(last));
}

std::size_t remove_stale_staging(const fs::Path& base, std::int64_t max_age_secs) {
  auto children = fs::list_dir(base);
  if (!children) return 0;
  const std::int64_t now = platform::now_unix_seconds();
  std::size_t removed = 0;
  for (const fs::DirEntry& child : *children) {
    if (child.name.size() < kStagingPrefix.size() || !child.name.starts_with(kStagingPrefix)) continue;
    const fs::Path path = base / fs::path_from_utf8(child.name);
    auto info = fs::symlink_status(path);
    if (!info || !fs::is_real_folder(*info)) continue;
    // Keeps a folder dated in the future whatever `max_age_secs` is.
    if (info->mtime > now) continue;
    // The limit itself is stale: with 86400, an age of 86399 is kept and 86400 removed.
    if (now - info->mtime < max_age_secs) continue;
    // A folder that cannot be removed is not counted, and the sweep goes on.
    if (fs::remove_all(path)) ++removed;
  }
  return removed;
}

}  // namespace carrivo::restore::stage
