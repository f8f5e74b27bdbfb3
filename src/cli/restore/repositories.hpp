// The repository side of a restore: the plans made from the staged records, their part of the
// preview, the questions' tests, and the rebuilds one by one with the Repositories report.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/restore/item_policy.hpp"
#include "core/cancel/cancel.hpp"
#include "core/repo/restore/repo_plans.hpp"
#include "core/repo/restore/repo_restore.hpp"
#include "core/restore/apply/apply.hpp"
#include "core/restore/stage/stage_backup.hpp"
#include "platform/fs.hpp"

namespace carrivo::cli::restore_cmd {

using RepoPlans = std::vector<repo::RepoPlan>;

// "\nRepositories (rebuilt after the files are restored):\n", the plan lines and the remotes note;
// nothing without plans.
std::string render_repositories_preview(const RepoPlans& plans, bool verbose);

// A plan that can be restored found its folder existing and no item policy covers it.
bool repo_question_needed(const RepoPlans& plans, const ItemPolicies& item_policies);
// The first plan to be restored whose folder existed or exists now and whose policy is 'stop'.
const repo::RepoPlan* stopped_repo_plan(const RepoPlans& plans);

// One result per plan processed, in plan order; the loop ends at a set cancel flag (tested before
// each plan) and after an interrupted rebuild.
std::vector<repo::RepoRestore> run_repository_restores(const RepoPlans& plans, const CancelFlag& cancel);

std::string render_repositories_report(std::size_t plan_count, const std::vector<repo::RepoRestore>& results,
                                       bool verbose);

struct RepoTally {
  std::size_t failed = 0;    // Aborted or Incomplete
  bool interrupted = false;  // an Interrupted rebuild, or plans that never got their turn
};
RepoTally tally_repositories(std::size_t plan_count, const std::vector<repo::RepoRestore>& results);

// What the restore command calls.
// `file_remotes_allowed`: the settings' allow_file_remotes.
RepoPlans prepare_repositories(const restore::stage::StagedBackup& staged, const platform::fs::Path& target,
                               bool file_remotes_allowed);
void set_repository_policies(RepoPlans& plans, restore::apply::ConflictPolicy default_policy,
                             const ItemPolicies& item_policies);
inline std::size_t repository_count(const RepoPlans& plans) { return plans.size(); }
// The displayed destination of the plan that the policy 'stop' ends the restore on, when a
// repository folder exists at all.
std::optional<std::string> stopped_repository(const RepoPlans& plans);
// The rebuilds, the Repositories report, and their tally.
RepoTally restore_repositories(const RepoPlans& plans, const CancelFlag& cancel, bool verbose);

}  // namespace carrivo::cli::restore_cmd
