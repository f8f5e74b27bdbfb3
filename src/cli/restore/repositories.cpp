/*
 * Carries the repository plans of a restore from preview to final tally. Plans are prepared and
 * given policies first, then previewed, tested for a needed question or a 'stop', and finally
 * rebuilt one after another. Results are matched to plans by count alone: a result list shorter
 * than the plan list means the run was cut off, and both the report and the tally rely on that.
 * Text taken from results passes through the terminal sanitizer before it is printed, apart from
 * step names and the line that repo_report_line builds.
 */
#include "cli/restore/repositories.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "cli/restore/progress.hpp"
#include "cli/restore/sections.hpp"
#include "core/text/text.hpp"
#include "platform/console.hpp"

namespace carrivo::cli::restore_cmd {

using restore::apply::ConflictPolicy;
using repo::RepoOutcomeKind;
using text::sanitize_for_terminal;

namespace {

// Notes shown per repository without verbose: with 10 warnings, 8 are printed and the last line
// says "2 more notes".
constexpr std::size_t kRepoNoteCap = 8;

}  // namespace

std::string render_repositories_preview(const RepoPlans& plans, bool verbose) {
  std::string out;
  if (plans.empty()) return out;
  out += "\nRepositories (rebuilt after the files are restored):\n";
  for (const std::string& line : repo::render_repo_plan(plans, verbose))
    fmt::format_to(std::back_inserter(out), "  {}\n", line);
  out +=
      "  Remotes are contacted with your own git settings (ssh keys, credential helpers); nothing else is "
      "contacted.\n";
  return out;
}

// Uses the dest_exists recorded in the plan and does not look at the disk again, unlike
// stopped_repo_plan.
bool repo_question_needed(const RepoPlans& plans, const ItemPolicies& item_policies) {
  return std::any_of(plans.begin(), plans.end(), [&](const repo::RepoPlan& p) {
    return !p.cannot_restore && p.dest_exists && !item_policies.contains(p.item_name);
  });
}

// The result points into `plans`, so it is valid only while that vector is neither resized nor
// destroyed.
const repo::RepoPlan* stopped_repo_plan(const RepoPlans& plans) {
  for (const auto& p : plans) {
    if (!p.restorable() || p.policy != ConflictPolicy::Stop) continue;
    // The recorded flag can be out of date by the time the user has answered the prompts, so a
    // folder that has appeared since then is looked for on disk as well.
    if (p.dest_exists || repo::destination_exists(p.destination)) return &p;
  }
  return nullptr;
}

std::vector<repo::RepoRestore> run_repository_restores(const RepoPlans& plans, const CancelFlag& cancel) {
  std::vector<repo::RepoRestore> results;
  for (const auto& p : plans) {
    // Leaving here adds no result for the plan, so the shorter list is the only trace of the
    // interrupt that the callers get.
    if (is_cancelled(cancel)) break;
    results.push_back(repo::restore_repository(
        p, std::nullopt, [](const std::string& line) { print_progress_line(line); }, cancel));
    // The interrupted result is already in the list, so the report shows it and the tally sees it
    // even when it was the last plan.
    if (results.back().outcome.kind == RepoOutcomeKind::Interrupted) break;
  }
  return results;
}

std::string render_repositories_report(std::size_t plan_count, const std::vector<repo::RepoRestore>& results,
                                       bool verbose) {
  std::string out = "\nRepositories report\n";
  auto put = std::back_inserter(out);
  for (const auto& r : results) {
    fmt::format_to(put, "  {}\n", repo::repo_report_line(r));
    if (r.moved_aside)
      fmt::format_to(put, "    existing folder renamed to {} (nothing was deleted)\n",
                     shown_path(*r.moved_aside));
    if (r.manual_clone_command)
      fmt::format_to(put, "    you can run: {}\n", sanitize_for_terminal(*r.manual_clone_command));
    const bool restored = r.outcome.kind == RepoOutcomeKind::Restored;
    for (const auto& s : r.steps) {
      // Without verbose, steps appear only for a repository that was not restored, and then only
      // the failed ones, to show why.
      if (verbose)
        fmt::format_to(put, "    {} {}: {}\n", s.ok ? "ok  " : "FAIL", s.name, sanitize_for_terminal(s.text));
      else if (!restored && !s.ok)
        fmt::format_to(put, "    FAIL {}: {}\n", s.name, sanitize_for_terminal(s.text));
    }
    const std::size_t shown = verbose ? r.warnings.size() : std::min(r.warnings.size(), kRepoNoteCap);
    for (std::size_t i = 0; i < shown; ++i)
      fmt::format_to(put, "    note: {}\n", sanitize_for_terminal(r.warnings[i]));
    if (shown < r.warnings.size())
      fmt::format_to(put, "    ... and {} more notes (use --verbose)\n", r.warnings.size() - shown);
  }
  // The comparison also keeps the unsigned subtraction below from wrapping around.
  if (results.size() < plan_count)
    fmt::format_to(put, "  {} repository(ies) were not processed (interrupted).\n",
                   plan_count - results.size());
  return out;
}

// Restored and skipped repositories count as neither failed nor interrupted. An interrupted one
// sets the flag but is not added to `failed`.
RepoTally tally_repositories(std::size_t plan_count, const std::vector<repo::RepoRestore>& results) {
  RepoTally t;
  for (const auto& r : results) {
    if (r.outcome.kind == RepoOutcomeKind::Aborted || r.outcome.kind == RepoOutcomeKind::Incomplete)
      ++t.failed;
    if (r.outcome.kind == RepoOutcomeKind::Interrupted) t.interrupted = true;
  }
  // A plan that was never processed was cut off by a Ctrl-C between two repositories (or before the
  // first): the restore did not do everything its preview showed.
  if (results.size() < plan_count) t.interrupted = true;
  return t;
}

RepoPlans prepare_repositories(const restore::stage::StagedBackup& staged, const platform::fs::Path& target,
                               bool file_remotes_allowed) {
  return repo::prepare_repo_restores(staged, target, file_remotes_allowed);
}

void set_repository_policies(RepoPlans& plans, ConflictPolicy default_policy,
                             const ItemPolicies& item_policies) {
  repo::set_repo_conflict_policies(plans, default_policy, item_policies);
}

// Both tests must agree: some repository folder exists, and a restorable plan with the policy
// 'stop' is affected by one.
std::optional<std::string> stopped_repository(const RepoPlans& plans) {
  if (!repo::any_repo_destination_exists(plans)) return std::nullopt;
  const auto* p = stopped_repo_plan(plans);
  if (!p) return std::nullopt;
  return shown_path(p->destination);
}

RepoTally restore_repositories(const RepoPlans& plans, const CancelFlag& cancel, bool verbose) {
  const auto results = run_repository_restores(plans, cancel);
  // Written after an interrupt too, so the user sees what was done before the caller acts on the
  // tally.
  platform::console::write_stdout(render_repositories_report(plans.size(), results, verbose));
  return tally_repositories(plans.size(), results);
}

}  // namespace carrivo::cli::restore_cmd
