/*
 * Builds this process's capture folder path from its process id, so backups running side by side
 * do not share or remove each other's files.
 */
#include "core/repo/capture/capture_folders.hpp"

#include "core/state/pending.hpp"
#include "platform/env.hpp"

namespace carrivo::repo {

namespace fs = platform::fs;

fs::Path repos_pending_folder() { return state::pending_repos_folder(platform::current_pid()); }

fs::Path remove_repos_pending_folder() {
  fs::Path folder = repos_pending_folder();
  (void)fs::remove_all(folder);
  return folder;
}

}  // namespace carrivo::repo
