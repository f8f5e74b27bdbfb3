// The working-tree side of a capture: git's status, the ignored files, the agent files, paths below
// links, and the selection of the files that go into the working-tree item under its caps.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/git/repo_error.hpp"
#include "core/repo/capture/capture_work.hpp"

namespace carrivo::repo {

struct StatusLists {
  std::vector<std::string> changed;
  std::vector<std::string> untracked;
  std::vector<std::string> staged;
  std::vector<std::string> deleted;
  std::vector<std::string> intent_to_add;
  std::uint64_t nested = 0;
  std::uint64_t unsupported = 0;
  bool conflict = false;
};

// Reads "status --porcelain=v1 -z" output, before any look at the disk.
StatusLists parse_status(std::string_view bytes);

inline constexpr std::uint64_t kFileCap = 52428800;        // 50 MiB, still taken at exactly this size

// A folder component (not the last) of `path` equals a skip name.
bool under_skipped_folder(std::string_view path, const std::vector<std::string>& skip_names);

// ".env*", "id_*", "*secret*", "*.pem", "*.key", "*.p12", "*.kdbx" (ASCII case ignored).
bool is_secret_looking_name(std::string_view name);

// Status, ignored, agent and link steps: fills work.lists, the notes, the file warnings and
// meta.staged/deleted/intent_to_add.
std::expected<void, git::RepoError> capture_working_tree_lists(CaptureWork& work,
                                                               const std::vector<std::string>& skip_names,
                                                               const std::vector<std::string>& agent_files);

struct WorkingTreeSelection {
  std::vector<std::string> taken;  // in taken order
  std::uint64_t changed_files = 0;
  std::uint64_t ignored_files = 0;
  bool secret = false;
};
// Picks the files of the working-tree item from work.lists; sets meta.files_secret_hint.
WorkingTreeSelection select_working_tree_files(CaptureWork& work);

}  // namespace carrivo::repo
