/*
 * Keeps the shared staging slot in step with the folder on disk.
 */
#include "cli/restore/staging_guard.hpp"

#include "cli/run_state/run_state.hpp"

namespace carrivo::cli::restore_cmd {

void set_staging_slot(std::optional<platform::fs::Path> path) {
  auto& slot = run_state::cleanup_slots().staging;
  if (path)
    slot.set(std::move(*path));
  else
    slot.clear();
}

void drop_staging_folder(const platform::fs::Path& folder) {
  (void)platform::fs::remove_all(folder);
  // Cleared only after the removal, so an interrupt during it still finds the folder in the slot.
  set_staging_slot(std::nullopt);
}

void StagingGuard::release() {
  // Emptying folder_ first makes a second call, such as the destructor's, do nothing.
  if (auto folder = std::exchange(folder_, std::nullopt)) drop_staging_folder(*folder);
}

}  // namespace carrivo::cli::restore_cmd
