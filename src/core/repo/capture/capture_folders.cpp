#include "core/repo/capture/capture_folders.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/state/config_dir.hpp"
#include "core/text/utf8.hpp"
#include "platform/env.hpp"

namespace carrivo::repo {

namespace fs = platform::fs;

namespace {

constexpr std::int64_t kStaleSeconds = 86400;

fs::Path pending_dir() { return state::config_dir() / "pending"; }

}  // namespace

fs::Path repos_pending_folder() { return pending_dir() / fmt::format("repos-{}", platform::current_pid()); }

fs::Path remove_repos_pending_folder() {
  fs::Path folder = repos_pending_folder();
  (void)fs::remove_all(folder);
  return folder;
}

void remove_stale_repo_captures() {
  const fs::Path pending = pending_dir();
  auto entries = fs::list_dir(pending);
  if (!entries) return;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (const auto& e : *entries) {
    if (!text::to_valid_utf8(e.name).starts_with("repos-")) continue;
    const fs::Path p = pending / fs::path_from_utf8(e.name);
    auto info = fs::symlink_status(p);
    if (!info || !fs::is_real_folder(*info)) continue;
    if (info->mtime > now) continue;
    if (now - info->mtime > kStaleSeconds) (void)fs::remove_all(p);
  }
}

}  // namespace carrivo::repo
