// The git questions and files of a repository capture: each builds one command with
// safe_git_command, runs it with run_git_capture under fixed limits and shapes the answer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel/cancel.hpp"
#include "core/git/branch_ref.hpp"
#include "core/git/output_text.hpp"
#include "core/git/repo_error.hpp"
#include "platform/fs.hpp"

namespace carrivo::git {

// The repository folder every command runs in and the capture's cancel flag.
struct GitContext {
  const platform::fs::Path& folder;
  const CancelView& cancel;
};

inline constexpr std::uint64_t kCaptureSeconds = 180;
inline constexpr std::uint64_t kCaptureOutputLimit = 536870912;  // 512 MiB
inline constexpr std::uint64_t kBundleSeconds = 1800;
inline constexpr std::uint64_t kDiffSeconds = 600;
inline constexpr std::uint64_t kDiffOutputLimit = 209715200;  // 200 MiB

std::expected<std::string, RepoError> git_capture_bytes(const GitContext& ctx, const std::vector<std::string>& args);
// Standard output decoded (U+FFFD for invalid UTF-8) and trimmed.
std::expected<std::string, RepoError> git_capture_text(const GitContext& ctx, const std::vector<std::string>& args);
// "config --get key": nothing when unset, blank or on any error.
std::optional<std::string> git_config_value(const GitContext& ctx, std::string_view key);
// The refs below `prefix` (such as "refs/heads"), names without the prefix; any error gives none.
std::vector<BranchRef> list_refs(const GitContext& ctx, std::string_view prefix);

std::expected<void, RepoError> bundle_create(const GitContext& ctx, const platform::fs::Path& bundle,
                                             const std::vector<std::string>& revisions);
// Standard output, a line feed, standard error of a bundle that verifies.
std::expected<std::string, RepoError> bundle_verify(const GitContext& ctx, const platform::fs::Path& bundle);
// The bundle verifies, records a complete history, needs nothing and has heads.
std::expected<bool, RepoError> bundle_is_standalone(const GitContext& ctx, const platform::fs::Path& bundle);

// Writes the diff of `args` to `file_name` in `folder` and returns the name; nothing when the diff
// is empty. A diff over 200 MiB or a failing git becomes a note and no file.
std::expected<std::optional<std::string>, RepoError> write_diff(const GitContext& ctx, const platform::fs::Path& folder,
                                                                std::vector<std::string>& notes,
                                                                std::string_view file_name,
                                                                const std::vector<std::string>& args);

// The one bundle name of every kind of bundle in a capture.
inline std::string unpushed_bundle_name() { return "unpushed.bundle"; }

}  // namespace carrivo::git
