// The plan of one repository restore, judged from what the staged backup holds before anything is
// written: the checked values of its record, how it will be rebuilt, and the notes about values
// that were dropped, or the one reason why it cannot be restored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/manifest/manifest.hpp"
#include "core/repo/capture/repo_meta.hpp"
#include "core/restore/apply/apply.hpp"
#include "core/restore/stage/stage_backup.hpp"
#include "platform/fs.hpp"

namespace carrivo::repo {

using restore::apply::ConflictPolicy;

inline constexpr std::string_view kRepoRecordFile = "repo.json";
inline constexpr std::uint64_t kRepoRecordMaxBytes = 1048576;
inline constexpr std::string_view kBundleFile = "unpushed.bundle";
inline constexpr std::string_view kStagedDiffFile = "staged.diff";
inline constexpr std::string_view kUnstagedDiffFile = "unstaged.diff";
inline constexpr std::uint64_t kStagedDiffMaxBytes = 209715200;
inline constexpr std::size_t kRecordListLimit = 50000;
inline constexpr std::string_view kDefaultRemoteName = "origin";

enum class RepoMethod : std::uint8_t { Clone = 0, Bundle = 1, FilesOnly = 2 };

struct RepoPlan {
  std::string name;       // the folder name, also the destination's name
  std::string item_name;  // "repos/" + name: the key of per-item conflict policies
  platform::fs::Path target;
  platform::fs::Path destination;  // target / name; the target itself when the name was refused
  std::string usable_remote_name = std::string(kDefaultRemoteName);
  std::vector<manifest::Entry> files_entries;  // of the item "repos-files/" + name
  std::vector<std::string> notes;
  std::optional<RepoMeta> meta;  // the checked record; absent when not restorable or no record
  std::optional<std::string> cannot_restore;
  std::optional<std::string> usable_remote_url;  // without credentials
  std::optional<platform::fs::Path> bundle_path;
  std::optional<std::string> usable_bundle_kind;  // "full" or "unpushed", exactly with bundle_path
  std::optional<platform::fs::Path> files_dir;
  std::optional<std::string> will_be_skipped;  // set by the collision pass
  std::optional<platform::fs::Path> staged_diff_path;
  std::optional<platform::fs::Path> unstaged_diff_path;  // read only for its mode lines
  std::unordered_set<std::string> skipped_entries;  // entry paths staging did not write
  bool files_secret = false;
  bool dest_exists = false;
  bool unencrypted_remote = false;  // http:// or git://
  // Local paths and file:// URLs may be remotes, here and for the clone (tests only).
  bool file_remotes_allowed = false;
  RepoMethod method = RepoMethod::FilesOnly;
  ConflictPolicy policy = ConflictPolicy::Backup;

  bool restorable() const { return !cannot_restore && !will_be_skipped; }
};

// Never fails: every problem ends in cannot_restore or in notes. Without a record item only the
// files item is looked up.
// `file_remotes_allowed`: the settings' allow_file_remotes.
RepoPlan validate_repo_record(const restore::stage::StagedBackup& staged, const platform::fs::Path& target,
                              std::string_view name, const manifest::Item* record_item, bool file_remotes_allowed);

// The valid records (at most 50000), ids lower-cased; one note counting the others.
std::vector<BranchRef> filter_ref_records(std::string_view kind, const std::vector<BranchRef>& records,
                                          bool branch, std::vector<std::string>& notes);
// The distinct safe paths (at most 50000); one note counting the others.
std::vector<std::string> filter_repo_paths(std::string_view kind, const std::vector<std::string>& paths,
                                           std::vector<std::string>& notes);
// Drops, without a note, tags with a bad name, bad ids or an oversized tag text.
void keep_valid_annotated_tags(std::vector<AnnotatedTag>& tags);

}  // namespace carrivo::repo
