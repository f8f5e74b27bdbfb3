// The backup command's side of the review: which folders are looked at, the dialogue over the
// review list with the command line's exclude and include choices and the remembered left-out
// items, why the editor extension lists were not captured, and the recording of a finished backup.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/prompt.hpp"
#include "core/error/error.hpp"
#include "core/pack/pack.hpp"
#include "core/state/settings.hpp"

namespace carrivo::cli::backup {

// Where this run's folders came from decides how a missing one is reported.
enum class FolderOrigin { CommandLine, Remembered };

struct BackupFolders {
  std::vector<std::filesystem::path> folders;
  FolderOrigin origin = FolderOrigin::CommandLine;
};

// The folders given, else the remembered ones, normalised and without later duplicates.
Result<BackupFolders> resolve_backup_folders(const std::vector<std::string>& given,
                                             const std::vector<std::string>& remembered);

struct ReviewAccepted {
  std::vector<pack::PackedItem> items;  // the ticked rows' items, in list order
  std::vector<std::string> excluded;    // the keys to remember as left out
  // Why this run captured no editor extension lists, or nothing when it captured them (or did not
  // look for them).
  std::optional<std::string> extension_note;
};
// Declined: nothing is to be uploaded.
using ReviewOutcome = std::optional<ReviewAccepted>;

// The console the dialogue talks to (standard output and the prompt in a run).
struct ReviewIo {
  TextWriter out;
  std::function<PromptResult(std::string_view)> ask;
};
ReviewIo console_review_io();

Result<ReviewOutcome> review_items(const BackupArgs& args, const BackupFolders& folders,
                                   const std::vector<std::string>& remembered, const state::Settings& settings,
                                   const ReviewIo& io);

// After a successful upload: the run's folders and left-out keys (when given) and the time of the
// last backup go into the local state.
Status record_backup_in_state(const std::optional<std::vector<std::filesystem::path>>& folders,
                              const std::optional<std::vector<std::string>>& excluded);

}  // namespace carrivo::cli::backup
