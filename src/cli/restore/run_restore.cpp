// The restore command: a code becomes keys, the backup is downloaded and checked into a private
// staging folder, the target is settled, the plans for files and repositories are previewed and
// confirmed, then applied; repositories are rebuilt and editor extensions reinstalled last.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/commands/commands.hpp"
#include "cli/commands/common.hpp"
#include "cli/prompt.hpp"
#include "cli/restore/apply_and_report.hpp"
#include "cli/restore/item_policy.hpp"
#include "cli/restore/progress.hpp"
#include "cli/restore/questions.hpp"
#include "cli/restore/reports.hpp"
#include "cli/restore/repositories.hpp"
#include "cli/restore/sections.hpp"
#include "cli/restore/staging_guard.hpp"
#include "cli/restore/target.hpp"
#include "cli/run_state/interrupts.hpp"
#include "cli/run_state/run_state.hpp"
#include "core/restore/apply/extensions.hpp"
#include "core/restore/plan/preview.hpp"
#include "core/restore/plan/real_locations.hpp"
#include "core/restore/plan/routing.hpp"
#include "core/restore/stage/stage_backup.hpp"
#include "core/restore/stage/staging_folder.hpp"
#include "core/state/state.hpp"
#include "core/text/text.hpp"
#include "core/time/time.hpp"
#include "platform/console.hpp"

namespace carrivo::cli {

namespace {

namespace apply = restore::apply;
namespace plan_ns = restore::plan;
namespace stage = restore::stage;
namespace console = platform::console;
namespace fs = platform::fs;
using restore_cmd::shown_path;

void write_nothing_written(const fs::Path& target) {
  console::write_stdout(fmt::format("Nothing was written to {}\n", shown_path(target)));
}

// The target as given, or asked for.
Result<fs::Path> settle_target(const std::optional<std::string>& given) {
  if (given) return restore_cmd::resolve_target(fs::path_from_utf8(*given));
  auto answer = prompt_line("Target folder: ");
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!*answer || (*answer)->empty()) return std::unexpected(Error::msg("no target folder given"));
  return restore_cmd::resolve_target(fs::path_from_utf8(**answer));
}

void record_touch(const client::ServerClient& client, const kdf::Keys& keys) {
  if (auto t = client::touch_backup(client, keys); !t) {
    console::write_stderr(
        fmt::format("Warning: could not mark the backup as used on the server: {}\n", t.error().message()));
    return;
  }
  auto st = state::load_state();
  if (!st) return;
  st->last_restore = time::now_timestamp();
  (void)state::save_state(*st);
}

// The first entry that would be written at a real location: of an item restored to its real
// location, or of any item whose destination lands on one.
const plan_ns::PlanEntry* first_redirected_item(const plan_ns::RestorePlan& plan) {
  for (const auto& e : plan.entries) {
    if (!plan.at_real_location(e)) continue;
    if (e.action.is(plan_ns::ActionKind::Create) || e.action.is(plan_ns::ActionKind::Overwrite)) return &e;
  }
  return nullptr;
}

}  // namespace

Status run_restore(RestoreArgs args) {
  // Where to: refused before anything else happens.
  if (!args.target) {
    if (args.yes) return std::unexpected(Error::msg("--yes needs --target: say where to restore to"));
    if (!console::stdin_is_terminal())
      return std::unexpected(Error::msg("no --target given and no terminal to ask on"));
  }
  // Item policies, as typed.
  auto pairs = restore_cmd::parse_item_policies(args.item_policy);
  if (!pairs) return std::unexpected(std::move(pairs.error()));

  // Keys and client.
  auto keys = keys_from_code_text(args.code, "that is not a valid code: ");
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto client = server_client_for(args.url);
  if (!client) return std::unexpected(std::move(client.error()));

  // The private staging root, and what earlier runs left in it.
  const fs::Path staging_root = stage::staging_base_dir();
  if (auto made = stage::create_staging_base(staging_root); !made)
    return std::unexpected(Error::context("cannot create the staging folder", made.error()));
  (void)stage::remove_stale_staging(staging_root, stage::kStaleStagingAgeSecs);

  // Ctrl-C from here on removes the staging folder while nothing is written.
  const CancelFlag cancel = make_cancel_flag();
  (void)run_state::install_restore_interrupt_handler(cancel);

  // Download. The folder enters the staging slot the moment it exists: it fills with decrypted
  // files, and an interrupt during the download must not leave them behind. The interrupt stops the
  // download; the folder goes once its files are closed.
  restore_cmd::DownloadRedraw redraw;
  run_state::begin_staging_writes();
  auto staged = stage::stage_backup(
      *client, *keys, staging_root,
      [&redraw](const stage::DownloadProgress& p) { restore_cmd::show_download_progress(redraw, p); },
      [](const fs::Path& folder) { restore_cmd::set_staging_slot(folder); }, cancel);
  if (run_state::end_staging_writes()) run_state::end_restore_before_write();
  console::write_stderr("\n");
  if (!staged) {
    restore_cmd::set_staging_slot(std::nullopt);
    if (restore::is_backup_not_found(staged.error()))
      return std::unexpected(Error::msg("no backup found for this code (check for typos)"));
    return std::unexpected(Error::context("restore download failed", staged.error()));
  }
  // From here on every way out removes the staging folder.
  restore_cmd::StagingGuard guard(staged->folder);
  restore_cmd::set_staging_slot(staged->folder);

  // The server and the local state learn that the backup was used; never fatal.
  record_touch(*client, *keys);

  // Target.
  auto target = settle_target(args.target);
  if (!target) return std::unexpected(std::move(target.error()));
  // Another user's folder (a shared /tmp) is theirs to fill with links and names ahead of us.
  if (auto info = fs::symlink_status(*target); info && fs::is_real_folder(*info) && !info->owned_by_current_user)
    return std::unexpected(Error::msg(
        fmt::format("the target {} belongs to another user; refusing to use it", shown_path(*target))));

  // The item policies must name items of this backup.
  auto item_policies = restore_cmd::item_policy_table(*pairs, staged->manifest);
  if (!item_policies) return std::unexpected(std::move(item_policies.error()));
  const restore_cmd::ItemPolicies& policies = *item_policies;

  // The plan.
  const bool configs_on = !args.no_configs;
  const bool history_on = !args.no_history;
  auto locations = plan_ns::resolve_real_locations(*staged, configs_on, history_on);
  auto plan = plan_ns::build_restore_plan(*staged, *target, locations.locations);
  if (!plan) return std::unexpected(Error::context("cannot build the restore plan", plan.error()));
  plan_ns::mark_real_places(*plan, plan_ns::guarded_places());
  plan_ns::route_items(*plan, {.configs = configs_on, .history = history_on, .repos = !args.no_repos});
  plan->warnings.insert(plan->warnings.end(), std::make_move_iterator(locations.warnings.begin()),
                        std::make_move_iterator(locations.warnings.end()));

  // Repository plans.
  ConflictPolicy default_policy = args.on_conflict.value_or(ConflictPolicy::Backup);
  restore_cmd::RepoPlans repos;
  if (!args.no_repos) {
    repos = restore_cmd::prepare_repositories(*staged, *target);
    restore_cmd::set_repository_policies(repos, default_policy, policies);
  }

  // Extension lists.
  const apply::SavedExtensionLists extensions =
      args.no_configs ? apply::SavedExtensionLists{} : apply::read_extension_lists(*staged);

  // Preview.
  console::write_stdout(plan_ns::render_plan_preview(*plan, args.verbose) + "\n");
  console::write_stdout(restore_cmd::render_repositories_preview(repos, args.verbose));
  restore_cmd::print_extensions_preview(extensions, args.no_extensions, args.verbose);

  // --yes alone never writes outside the target.
  if (args.yes && !args.allow_redirect) {
    if (const auto* e = first_redirected_item(*plan))
      return std::unexpected(Error::msg(fmt::format(
          "This restore would write configs/history to their real locations (e.g. {}). Re-run without --yes "
          "to review, add --no-configs/--no-history, or pass --allow-redirect.",
          shown_path(e->destination))));
  }
  const bool real_locations = !plan->redirected.empty() || std::any_of(plan->entries.begin(), plan->entries.end(),
                                                                        [](const auto& e) { return e.real_place != 0; });
  if (real_locations)
    console::write_stdout(
        "Configs and history are restored to their real locations on this PC (see \"->\" above); existing "
        "files are backed up first.\n");

  // Confirmation.
  if (!args.yes) {
    auto answer = prompt_line("Apply? [y/N] ");
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!*answer || !restore_cmd::is_yes_answer(**answer)) {
      write_nothing_written(*target);
      return {};
    }
  }

  // The conflict question, once, when existing items differ and nothing says what to do.
  if (!args.on_conflict && !args.yes) {
    bool ask = false;
    for (const auto& e : plan->entries)
      if (e.action.is(plan_ns::ActionKind::Overwrite) && !policies.contains(e.item_name)) {
        ask = true;
        break;
      }
    if (!ask) ask = restore_cmd::repo_question_needed(repos, policies);
    if (ask) {
      auto chosen =
          restore_cmd::ask_conflict_policy(prompt_line, [](std::string_view t) { console::write_stdout(t); });
      if (!chosen) return std::unexpected(std::move(chosen.error()));
      if (!*chosen) {
        write_nothing_written(*target);
        return {};
      }
      default_policy = **chosen;
    }
  }

  // A repository folder under 'stop' ends the restore before anything is written.
  restore_cmd::set_repository_policies(repos, default_policy, policies);
  if (auto stopped = restore_cmd::stopped_repository(repos))
    return std::unexpected(Error::msg(fmt::format(
        "stopped before writing anything: the repository folder {} already exists and the policy for it is "
        "'stop'",
        *stopped)));

  // Apply.
  auto outcome = restore_cmd::apply_and_report(*plan, policies, default_policy, cancel, args.verbose);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  const bool apply_interrupted = outcome->kind == restore_cmd::ApplyOutcome::Kind::Interrupted;

  // Repositories. A plan that never got its turn counts as interrupted: the restore did not do
  // all it showed.
  std::size_t failed_repos = 0;
  bool repo_interrupted = false;
  if (restore_cmd::repository_count(repos) > 0) {
    if (apply_interrupted) {
      console::write_stdout("\nRepositories were not restored (the restore was interrupted).\n");
    } else {
      const auto tally = restore_cmd::restore_repositories(repos, cancel, args.verbose);
      failed_repos = tally.failed;
      repo_interrupted = tally.interrupted;
    }
  }

  // The decrypted files go before the extensions are installed.
  guard.release();

  // Extensions.
  if (!apply_interrupted && !repo_interrupted) {
    const bool had_failures = outcome->kind == restore_cmd::ApplyOutcome::Kind::HadFailures;
    if (!extensions.vscode.empty() && args.no_extensions) {
      restore_cmd::print_extensions_report(extensions, nullptr, "VS Code: not installed (--no-extensions)");
    } else if (!extensions.vscode.empty() && (had_failures || (args.yes && !args.allow_redirect))) {
      const std::string_view reason =
          had_failures
              ? "Skipping extension installs because the restore had failures"
              : "Editor extensions were NOT installed (--yes needs --allow-redirect for that); re-run "
                "without --yes to review them";
      console::write_stdout(fmt::format("\n{}\n", reason));
      restore_cmd::print_extensions_report(extensions, nullptr, reason);
    } else if (!extensions.vscode.empty()) {
      const auto installs = apply::install_vscode_extensions(
          extensions.vscode, [](const std::string& line) { restore_cmd::print_progress_line(line); },
          [&cancel] { return is_cancelled(cancel); });
      restore_cmd::print_extensions_report(extensions, &installs, std::nullopt);
      if (installs.interrupted) {
        run_state::finish_restore();
        console::write_stderr("Interrupted during the extension installs.\n");
        run_state::end_process(130);
      }
    } else if (!extensions.zed.empty()) {
      restore_cmd::print_extensions_report(extensions, nullptr, std::nullopt);
    }
  }

  // Ctrl-C is ignored from here on.
  run_state::finish_restore();

  // Verdict.
  if (repo_interrupted) {
    console::write_stderr(
        "Interrupted during the repository restore. The report above shows what was done.\n");
    run_state::end_process(130);
  }
  switch (outcome->kind) {
    case restore_cmd::ApplyOutcome::Kind::Complete:
      if (failed_repos == 0) return {};
      return std::unexpected(Error::msg(
          fmt::format("{} repository(ies) could not be restored (see the report above)", failed_repos)));
    case restore_cmd::ApplyOutcome::Kind::Interrupted:
      console::write_stderr("Interrupted. The report above shows what was done.\n");
      run_state::end_process(130);
    case restore_cmd::ApplyOutcome::Kind::HadFailures:
      break;
  }
  if (failed_repos > 0)
    return std::unexpected(Error::msg(
        fmt::format("{} item(s) and {} repository(ies) could not be restored (see the report above)",
                    outcome->failures, failed_repos)));
  return std::unexpected(
      Error::msg(fmt::format("{} item(s) could not be restored (see the report above)", outcome->failures)));
}

}  // namespace carrivo::cli
