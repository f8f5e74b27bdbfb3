/*
 * Restores one planned repository and holds small helpers for recording steps and testing files.
 * The plan passes a chain of checks, an existing destination is moved aside or kept, a new folder
 * is created, and rebuild_repository fills it, all sharing one RebuildContext that gathers result,
 * warnings and steps. Unless the rebuild ends as skipped or fully restored, the previous folder is
 * put back where possible. Failures travel as an outcome inside the returned RepoRestore, which
 * repo_report_line turns into one line of text.
 */
#include "core/repo/restore/repo_restore.hpp"

#include <fmt/format.h>
#include <fmt/std.h>

#include "core/repo/restore/rebuild.hpp"
#include "core/time/time.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace carrivo::repo {
namespace {

namespace fs = platform::fs;
using platform::IoKind;

fs::Path absolute_or_same(const fs::Path& p) {
  auto full = fs::full_path(p);
  return full ? *full : p;
}

// "C:\\repos\\" and "C:\\repos" name the same folder.
fs::Path without_trailing_separator(fs::Path p) {
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return p;
}

// For endings before any work: the result carries no steps or warnings, so the plan's notes are
// left out.
RepoRestore early(const RepoPlan& plan, const fs::Path& destination, RepoOutcome outcome) {
  RepoRestore r;
  r.name = plan.name;
  r.destination = destination;
  r.outcome = std::move(outcome);
  return r;
}

std::string display(const fs::Path& p) { return fs::path_to_utf8(p); }

RepoRestore restore_guarded(const RepoPlan& plan, std::optional<std::chrono::nanoseconds> clone_limit,
                            const LinePrinter& progress, const CancelView& cancel, const fs::Path& destination) {
  // These tests run before the target or destination is touched. The skip reason is taken ahead of
  // the failure reason if both are set.
  if (plan.will_be_skipped) return early(plan, destination, RepoOutcome::skipped(*plan.will_be_skipped));
  if (plan.cannot_restore) return early(plan, destination, RepoOutcome::aborted(*plan.cannot_restore));
  if (!plan.meta) return early(plan, destination, RepoOutcome::aborted("no repository record"));
  if (is_cancelled(cancel)) return early(plan, destination, RepoOutcome::interrupted());

  RebuildContext ctx;
  ctx.result.name = plan.name;
  ctx.result.destination = destination;
  ctx.result.warnings = plan.notes;
  ctx.result.branch = plan.meta->branch;
  if (plan.meta->head) ctx.result.short_head = short_commit_id(*plan.meta->head);
  ctx.destination = destination;
  ctx.cancel = cancel;
  ctx.progress = progress;

  // Made absolute and freed of a trailing separator like the destination's parent, or equal
  // folders would fail the comparison below.
  const fs::Path target = without_trailing_separator(absolute_or_same(plan.target));
  // Moves the result out of ctx, so its value must be returned at once and ctx.result not read
  // again.
  auto finish = [&](RepoOutcome outcome) {
    ctx.result.outcome = std::move(outcome);
    return std::move(ctx.result);
  };

  // With target "/restore", "/restore/app" passes, while "/restore/a/b" is refused because its
  // parent is "/restore/a". This has to precede the move and the delete further down, which act on
  // the destination.
  if (!destination.has_parent_path() || without_trailing_separator(destination.parent_path()) != target ||
      destination.filename().empty())
    return finish(RepoOutcome::aborted("the destination is not directly below the target folder"));

  // The link itself is examined, not what it points to, since a linked target would send the
  // rebuild to another place. A missing target is created.
  if (auto info = fs::symlink_status(target)) {
    if (info->type == fs::EntryType::Link || info->reparse_tag != 0)
      return finish(RepoOutcome::aborted("the target folder is a link"));
    if (info->type != fs::EntryType::Folder) return finish(RepoOutcome::aborted("the target is not a folder"));
  } else if (auto made = fs::create_dirs(target); !made) {
    return finish(RepoOutcome::aborted(
        fmt::format("cannot create the target folder: {}", platform::system_text(made.error()))));
  }

  std::optional<fs::Path> moved_aside;
  if (destination_exists(destination)) {
    // Stop and Skip both leave the existing destination alone here; only Backup goes on to move
    // it.
    if (plan.policy != ConflictPolicy::Backup) return finish(RepoOutcome::skipped("destination exists (kept as it is)"));
    auto moved = move_aside_existing_destination(destination);
    if (!moved)
      return finish(RepoOutcome::aborted(
          fmt::format("cannot back up the existing destination: {}", platform::system_text(moved.error()))));
    moved_aside = *moved;
    ctx.result.moved_aside = *moved;
  }

  // The name should be free by now, so AlreadyExists means something else took it after the check.
  // That entry is not ours and is neither filled nor removed.
  if (auto made = fs::create_dir(destination); !made) {
    if (made.error().kind == IoKind::AlreadyExists)
      return finish(RepoOutcome::skipped("the destination appeared meanwhile and was left alone"));
    // Undoes the move. The recorded location is cleared only if that worked, so otherwise the
    // result still tells where the previous folder lies.
    if (moved_aside && fs::rename_no_replace(*moved_aside, destination)) ctx.result.moved_aside.reset();
    return finish(RepoOutcome::aborted(
        fmt::format("cannot create the destination: {}", platform::system_text(made.error()))));
  }

  rebuild_repository(ctx, plan, *plan.meta, clone_limit, target);

  RepoOutcome& outcome = ctx.result.outcome;
  if (outcome.kind == RepoOutcomeKind::Skipped) return std::move(ctx.result);
  if (outcome.kind == RepoOutcomeKind::Restored) {
    // A restore with recorded reasons is downgraded to incomplete, the reasons joined by "; ", and
    // then handled like a failure.
    if (ctx.incomplete_reasons.empty()) return std::move(ctx.result);
    std::string joined;
    for (const auto& r : ctx.incomplete_reasons) {
      if (!joined.empty()) joined += "; ";
      joined += r;
    }
    outcome = RepoOutcome::incomplete(std::move(joined));
  }
  const std::string suffix = put_back_previous_folder(ctx, moved_aside);
  // An interrupted outcome keeps its text unchanged and carries the message only through the
  // warning below, where the leading space is trimmed.
  if (outcome.kind == RepoOutcomeKind::Aborted || outcome.kind == RepoOutcomeKind::Incomplete) outcome.text += suffix;
  if (!suffix.empty()) {
    const std::string_view trimmed = text::trim_unicode_space(suffix);
    ctx.result.warnings.emplace_back(trimmed);
  }
  return std::move(ctx.result);
}

}  // namespace

RepoRestore restore_repository(const RepoPlan& plan, std::optional<std::chrono::nanoseconds> clone_limit,
                               const LinePrinter& progress, const CancelView& cancel) {
  const fs::Path destination = absolute_or_same(plan.destination);
  try {
    return restore_guarded(plan, clone_limit, progress, cancel, destination);
  } catch (...) {
    // One repository's fault must not stop the restore of the others.
    return early(plan, destination, RepoOutcome::aborted("internal error while restoring this repository"));
  }
}

std::string repo_report_line(const RepoRestore& r) {
  std::string status;
  switch (r.outcome.kind) {
    case RepoOutcomeKind::Restored:
      status = "restored";
      if (r.branch) status += fmt::format("; branch {}", text::sanitize_for_terminal(*r.branch));
      if (r.short_head) status += fmt::format(" at {}", *r.short_head);
      status += fmt::format("; {} file(s) overlaid, {} deleted, {} staged", r.files_overlaid, r.deleted_removed,
                            r.paths_staged);
      if (r.links_failed != 0) status += fmt::format("; {} link(s) not created", r.links_failed);
      break;
    case RepoOutcomeKind::Skipped:
      status = fmt::format("skipped: {}", text::sanitize_for_terminal(r.outcome.text));
      break;
    case RepoOutcomeKind::Aborted:
      status = fmt::format("FAILED: {}", text::sanitize_for_terminal(r.outcome.text));
      break;
    case RepoOutcomeKind::Incomplete:
      status = fmt::format("FAILED-INCOMPLETE: {}", text::sanitize_for_terminal(r.outcome.text));
      break;
    case RepoOutcomeKind::Interrupted:
      status = "INTERRUPTED";
      break;
  }
  return fmt::format("{}: {}", text::sanitize_for_terminal(r.name), status);
}

// substr stops at the end, so an id shorter than seven characters is returned whole.
std::string short_commit_id(std::string_view id) { return std::string(id.substr(0, 7)); }

std::string backup_stamp() {
  // Drops separators, then splits the first fourteen digits eight and six: "12345678901234"
  // becomes "12345678-901234". Fewer digits give the zero stamp, which also keeps substr from
  // starting past the end.
  const std::string digits = text::digits_only(time::now_timestamp());
  if (digits.size() < 14) return "00000000-000000";
  return fmt::format("{}-{}", digits.substr(0, 8), digits.substr(8, 6));
}

// The suffix joins the last path component: "app" becomes "app.bak-" plus the stamp, and attempt 2
// adds "-2" after it.
fs::Path repo_backup_name(const fs::Path& destination, unsigned attempt) {
  fs::Path p = destination;
  if (attempt == 0)
    p += fs::path_from_utf8(fmt::format(".bak-{}", backup_stamp()));
  else
    p += fs::path_from_utf8(fmt::format(".bak-{}-{}", backup_stamp(), attempt));
  return p;
}

std::expected<fs::Path, platform::IoError> move_aside_existing_destination(const fs::Path& destination) {
  for (unsigned attempt = 0; attempt < 10000; ++attempt) {
    const fs::Path candidate = repo_backup_name(destination, attempt);
    // A taken name, even by a link, leads on to the next number. A failed move ends the search
    // instead.
    if (fs::symlink_status(candidate)) continue;
    // Never replaces: a name taken between the test and the move fails instead of losing data.
    if (auto moved = fs::rename_no_replace(destination, candidate); !moved) return std::unexpected(moved.error());
    return candidate;
  }
  return std::unexpected(platform::IoError::other("no free backup name"));
}

bool destination_exists(const fs::Path& path) { return fs::symlink_status(path).has_value(); }

std::string put_back_previous_folder(RebuildContext& ctx, const std::optional<fs::Path>& moved_aside) {
  const auto info = fs::symlink_status(ctx.destination);
  // Only a real folder may be deleted; a link or other reparse point at this path is left as it
  // is.
  const bool real_folder = info && info->type == fs::EntryType::Folder && info->reparse_tag == 0;
  if (moved_aside) {
    // remove_all does not follow links, so nothing outside the partial rebuild is touched.
    if (real_folder && fs::remove_all(ctx.destination) && fs::rename_no_replace(*moved_aside, ctx.destination)) {
      ctx.result.moved_aside.reset();
      return " (the previous folder was put back)";
    }
    return fmt::format(" (partially restored at {}; the previous folder is at {})", display(ctx.destination),
                       display(*moved_aside));
  }
  // Nothing was moved aside, so only remove_dir is tried, not remove_all. An empty text tells the
  // caller that nothing is left to report.
  if (real_folder && fs::remove_dir(ctx.destination)) return {};
  return fmt::format(" (partially restored at {})", display(ctx.destination));
}

void push_step(RebuildContext& ctx, std::string_view name, bool ok, std::string text) {
  ctx.result.steps.push_back(RepoStep{std::move(text), name, ok});
}
void push_step_ok_text(RebuildContext& ctx, std::string_view name, std::string_view text) {
  push_step(ctx, name, true, std::string(text));
}
void push_repo_warning(RebuildContext& ctx, std::string text) { ctx.result.warnings.push_back(std::move(text)); }
void push_repo_warning_text(RebuildContext& ctx, std::string_view text) { ctx.result.warnings.emplace_back(text); }

bool git_step_succeeded(const std::expected<git::GitRunResult, git::GitError>& run) {
  // Exit status 0 is not enough: a cancelled or timed-out run counts as failed, as does one that
  // gave no status.
  return run && run->status && *run->status == 0 && !run->cancelled && !run->timed_out;
}

bool has_failed_file_step(const RepoRestore& r) {
  // Other steps can fail without changing this answer, and a result without steps gives false.
  for (const auto& s : r.steps)
    if ((s.name == "staged" || s.name == "files") && !s.ok) return true;
  return false;
}

bool is_plain_file(const fs::Path& path) {
  auto info = fs::symlink_status(path);
  if (!info) return false;
  // A FIFO or device is not taken for a file: reading one could block the restore.
  if (info->type != fs::EntryType::File) return false;
  // Refuses reparse points that stand for another name, such as symbolic links, but lets other
  // tags through.
  return (info->reparse_tag & fs::kReparseNameSurrogate) == 0;
}

bool is_usable_staged_diff(const fs::Path& path) {
  auto info = fs::symlink_status(path);
  // The size limit is inclusive, and it is applied only once the path is known to be a plain file.
  return is_plain_file(path) && info && info->size <= kStagedDiffMaxBytes;
}

// A slash at the front gives 0, so callers must test the optional itself and not the number.
std::optional<std::size_t> find_slash(std::string_view text) {
  const std::size_t pos = text.find('/');
  if (pos == std::string_view::npos) return std::nullopt;
  return pos;
}

}  // namespace carrivo::repo
