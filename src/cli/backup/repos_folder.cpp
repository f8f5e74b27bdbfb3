#include "cli/backup/repos_folder.hpp"

#include <fmt/format.h>

#include "cli/backup/lock.hpp"
#include "core/state/time.hpp"
#include "core/text/utf8.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace carrivo::cli::backup {

namespace fs = platform::fs;

std::filesystem::path repos_pending_folder() {
  return pending_folder() / fmt::format("repos-{}", platform::current_pid());
}

std::filesystem::path remove_repos_pending_folder() {
  auto p = repos_pending_folder();
  (void)fs::remove_all(p);
  return p;
}

void remove_stale_repo_captures() {
  const fs::Path pending = pending_folder();
  auto entries = fs::list_dir(pending);
  if (!entries) return;
  const std::int64_t now = state::now_unix_seconds_clamped();
  for (const auto& e : *entries) {
    if (!text::to_valid_utf8(e.name).starts_with("repos-")) continue;
    const fs::Path p = pending / fs::path_from_utf8(e.name);
    auto info = fs::symlink_status(p);
    if (!info || !fs::is_real_folder(*info) || info->mtime > now) continue;
    if (now - info->mtime > 86400) (void)fs::remove_all(p);
  }
}

}  // namespace carrivo::cli::backup
