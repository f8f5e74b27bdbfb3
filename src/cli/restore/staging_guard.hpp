// The staging folder of a restore holds the whole decrypted backup: it sits in the shared staging
// slot, which the Ctrl-C thread empties and removes, and in a guard that removes it on every way
// out of the command.
#pragma once

#include <optional>
#include <utility>

#include "platform/fs.hpp"

namespace carrivo::cli::restore_cmd {

// Replaces the content of the staging slot (nothing clears it).
void set_staging_slot(std::optional<platform::fs::Path> path);

class StagingGuard {
 public:
  StagingGuard() = default;
  explicit StagingGuard(platform::fs::Path folder) : folder_(std::move(folder)) {}
  ~StagingGuard() { release(); }
  StagingGuard(StagingGuard&& other) noexcept : folder_(std::exchange(other.folder_, std::nullopt)) {}
  StagingGuard& operator=(StagingGuard&&) = delete;
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;

  // drop_staging_folder, once.
  void release();

 private:
  std::optional<platform::fs::Path> folder_;
};

// Removes the folder tree (errors ignored), then clears the staging slot.
void drop_staging_folder(const platform::fs::Path& folder);

}  // namespace carrivo::cli::restore_cmd
