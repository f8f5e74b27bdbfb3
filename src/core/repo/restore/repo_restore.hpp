// The restore of one backed-up repository: the destination below the restore target is prepared
// (an existing folder kept or moved aside under the conflict policy), the repository is rebuilt in
// it, and a failed, incomplete or interrupted rebuild puts a previous folder back. Nothing that
// existed is deleted.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel/cancel.hpp"
#include "core/git/long_runner.hpp"
#include "core/repo/restore/repo_plan.hpp"
#include "platform/fs.hpp"
#include "platform/io_error.hpp"

namespace carrivo::repo {

enum class RepoOutcomeKind : std::uint8_t { Restored = 0, Skipped = 1, Aborted = 2, Incomplete = 3, Interrupted = 4 };

struct RepoOutcome {
  RepoOutcomeKind kind = RepoOutcomeKind::Restored;
  std::string text;  // the reason of Skipped, Aborted and Incomplete; empty otherwise

  static RepoOutcome restored() { return {}; }
  static RepoOutcome skipped(std::string why) { return {RepoOutcomeKind::Skipped, std::move(why)}; }
  static RepoOutcome aborted(std::string why) { return {RepoOutcomeKind::Aborted, std::move(why)}; }
  static RepoOutcome incomplete(std::string why) { return {RepoOutcomeKind::Incomplete, std::move(why)}; }
  static RepoOutcome interrupted() { return {RepoOutcomeKind::Interrupted, {}}; }
  bool operator==(const RepoOutcome&) const = default;
};

struct RepoStep {
  std::string text;
  std::string_view name;  // "clone", "init", "remote", "head", "bundle", "branches", "tags",
                          // "checkout", "files", "deleted", "staged", "modes"
  bool ok = false;
};

struct RepoRestore {
  RepoOutcome outcome;
  std::string name;
  platform::fs::Path destination;  // absolute when it could be made so
  std::vector<RepoStep> steps;
  std::vector<std::string> warnings;
  std::optional<std::string> branch;
  std::optional<std::string> short_head;
  std::optional<platform::fs::Path> moved_aside;  // set while a previous folder sits at a backup name
  std::optional<std::string> manual_clone_command;
  std::uint64_t files_overlaid = 0;
  std::uint64_t files_skipped = 0;
  std::uint64_t deleted_removed = 0;
  std::uint64_t paths_staged = 0;
  std::uint64_t links_failed = 0;
};

using LinePrinter = std::function<void(const std::string&)>;

struct RebuildContext {
  RepoRestore result;
  platform::fs::Path destination;
  std::string commits_missing_reason;
  std::vector<std::string> incomplete_reasons;
  CancelView cancel;
  LinePrinter progress;
};

// Never fails: every problem becomes the outcome. Without a clone limit the clone may take 1800 s.
RepoRestore restore_repository(const RepoPlan& plan, std::optional<std::chrono::nanoseconds> clone_limit,
                               const LinePrinter& progress, const CancelView& cancel);

// "name: status" for the Repositories report.
std::string repo_report_line(const RepoRestore& restore);

std::string short_commit_id(std::string_view id);
// "YYYYMMDD-HHMMSS" of the current UTC time.
std::string backup_stamp();
// destination + ".bak-<stamp>" for try 0, + ".bak-<stamp>-<try>" after.
platform::fs::Path repo_backup_name(const platform::fs::Path& destination, unsigned attempt);
std::expected<platform::fs::Path, platform::IoError> move_aside_existing_destination(
    const platform::fs::Path& destination);
// Anything (a folder, file, link or junction) is there, links not followed.
bool destination_exists(const platform::fs::Path& path);
// Removes the partial rebuild and puts a moved-aside folder back; the suffix for the outcome text.
std::string put_back_previous_folder(RebuildContext& ctx, const std::optional<platform::fs::Path>& moved_aside);

// Step lines and warnings of a rebuild.
void push_step(RebuildContext& ctx, std::string_view name, bool ok, std::string text);
void push_step_ok_text(RebuildContext& ctx, std::string_view name, std::string_view text);
void push_repo_warning(RebuildContext& ctx, std::string text);
void push_repo_warning_text(RebuildContext& ctx, std::string_view text);
bool git_step_succeeded(const std::expected<git::GitRunResult, git::GitError>& run);
bool has_failed_file_step(const RepoRestore& restore);

// Staged-file tests of record validation; links are not followed and any error answers false.
bool is_plain_file(const platform::fs::Path& path);
bool is_usable_staged_diff(const platform::fs::Path& path);
std::optional<std::size_t> find_slash(std::string_view text);

}  // namespace carrivo::repo
