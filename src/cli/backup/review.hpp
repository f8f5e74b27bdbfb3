// The backup command's side of the review: which folders are looked at, the dialogue over the
// review list with the command line's exclude and include choices and the remembered left-out
// items, why the editor extension lists were not captured, and the recording of a finished backup.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error/error.hpp"

namespace carrivo::cli::backup {

// Why this run captured no editor extension lists, or nothing when it captured them (or did not
// look for them).
std::optional<std::string> extension_capture_error();
void set_extension_note(std::optional<std::string> note);

// After a successful upload: the run's folders and left-out keys (when given) and the time of the
// last backup go into the local state.
Status record_backup_in_state(const std::optional<std::vector<std::filesystem::path>>& folders,
                              const std::optional<std::vector<std::string>>& excluded);

}  // namespace carrivo::cli::backup
