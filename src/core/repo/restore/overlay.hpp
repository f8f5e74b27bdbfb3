// The working tree of a rebuilt repository made to look as it did when it was backed up: the
// captured files and links written over the checkout, the recorded deletions removed. Everything
// stays strictly below the destination: no write or removal passes through a link, junction or a
// file where a folder is expected, and each problem with one path is a warning, never an error.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/cancel/cancel.hpp"
#include "core/manifest/manifest.hpp"
#include "platform/fs.hpp"

namespace carrivo::repo {

struct OverlayReport {
  std::vector<std::string> links_not_created;  // stored paths
  std::vector<std::string> warnings;           // at most 20, then one "not listed" line
  std::uint64_t files_written = 0;
  std::uint64_t links_created = 0;
  std::uint64_t folders_created = 0;
  std::uint64_t skipped = 0;
};

struct DeletionReport {
  std::uint64_t removed = 0;
  std::vector<std::string> warnings;  // at most 20
};

// What walking to a path's parent folder found.
struct ParentMissing {};
struct ParentRefused {
  std::string text;
};
using ParentWalk = std::variant<platform::fs::Path, ParentMissing, ParentRefused>;

// Files and folders first, then links; returns early (without a warning) when cancelled.
// A file is written executable as `diff_exec` says for its stored path (the mode lines of the
// captured diffs), else when its recorded mode has an execute bit, else when the file it replaces
// had one: a recorded mode without execute bits may only mean that the backing-up system keeps none.
OverlayReport overlay_repo_files(const platform::fs::Path& destination, const platform::fs::Path& files_dir,
                                 const std::vector<manifest::Entry>& entries,
                                 const std::unordered_set<std::string>& skipped_entries, const CancelView& cancel,
                                 const std::map<std::string, bool>& diff_exec = {});

DeletionReport remove_deleted_paths(const platform::fs::Path& destination, const std::vector<std::string>& paths,
                                    const CancelView& cancel);

// Each parent component must be a plain folder; missing ones are created one level at a time when
// `create` is set.
ParentWalk walk_parent_folders(const platform::fs::Path& root, std::string_view stored_path, bool create);

void note_skipped_file(OverlayReport& report, std::string text);

// The link target may not leave the repository: no absolute, drive or '..' form.
bool is_unsafe_link_target(const std::optional<std::string>& target);

}  // namespace carrivo::repo
