#include "cli/restore/steps.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "cli/commands/common.hpp"
#include "cli/prompt.hpp"
#include "cli/restore/progress.hpp"
#include "cli/restore/questions.hpp"
#include "cli/restore/reports.hpp"
#include "cli/restore/sections.hpp"
#include "cli/restore/target.hpp"
#include "cli/run_state/interrupts.hpp"
#include "cli/run_state/run_state.hpp"
#include "core/restore/plan/preview.hpp"
#include "core/restore/plan/real_locations.hpp"
#include "core/restore/plan/routing.hpp"
#include "core/restore/stage/staging_folder.hpp"
#include "core/state/state.hpp"
#include "core/time/time.hpp"
#include "platform/console.hpp"

namespace carrivo::cli::restore_cmd {

namespace {

namespace apply = restore::apply;
namespace plan_ns = restore::plan;
namespace stage_ns = restore::stage;
namespace console = platform::console;
namespace fs = platform::fs;

constexpr int kInterruptedExitCode = 130;

void write_nothing_written(const fs::Path& target) {
  console::write_stdout(fmt::format("Nothing was written to {}\n", shown_path(target)));
}

// The target as given, or asked for.
Result<fs::Path> settle_target(const std::optional<std::string>& given) {
  if (given) return resolve_target(fs::path_from_utf8(*given));
  auto answer = prompt_line("Target folder: ");
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!*answer || (*answer)->empty()) return std::unexpected(Error::msg("no target folder given"));
  return resolve_target(fs::path_from_utf8(**answer));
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

bool writes_at_real_locations(const plan_ns::RestorePlan& plan) {
  return !plan.redirected.empty() ||
         std::any_of(plan.entries.begin(), plan.entries.end(), [](const auto& e) { return e.real_place != 0; });
}

// Existing files or repository folders differ and no item policy says what to do with them.
bool conflict_question_needed(const Plans& plans) {
  const bool files = std::any_of(plans.files.entries.begin(), plans.files.entries.end(), [&](const auto& e) {
    return e.action.is(plan_ns::ActionKind::Overwrite) && !plans.item_policies.contains(e.item_name());
  });
  return files || repo_question_needed(plans.repos, plans.item_policies);
}

void print_preview(const RestoreArgs& args, const Plans& plans) {
  console::write_stdout(plan_ns::render_plan_preview(plans.files, args.verbose) + "\n");
  console::write_stdout(render_repositories_preview(plans.repos, args.verbose));
  print_extensions_preview(plans.extensions, args.no_extensions, args.verbose);
}

}  // namespace

Result<Prepared> prepare(RestoreArgs& args, const state::Settings& settings) {
  // Where to: refused before anything else happens.
  if (!args.target) {
    if (args.yes) return std::unexpected(Error::msg("--yes needs --target: say where to restore to"));
    if (!console::stdin_is_terminal())
      return std::unexpected(Error::msg("no --target given and no terminal to ask on"));
  }
  auto pairs = parse_item_policies(args.item_policy);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  auto keys = keys_from_code_text(args.code, "that is not a valid code: ");
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto client = server_client_for(args.url, settings);
  if (!client) return std::unexpected(std::move(client.error()));

  // The private staging root, and what earlier runs left in it.
  fs::Path staging_root = stage_ns::staging_base_dir();
  if (auto made = stage_ns::create_staging_base(staging_root); !made)
    return std::unexpected(Error::context("cannot create the staging folder", made.error()));
  (void)stage_ns::remove_stale_staging(staging_root, stage_ns::kStaleStagingAgeSecs);

  // Ctrl-C from here on removes the staging folder while nothing is written. Before the apply the
  // handler's thread ends the process itself (the main thread may be waiting on a prompt and would
  // not notice), except during the download, which the main thread ends with 130 once its files
  // are closed. From the apply on the handler only sets `cancel`, and the command ends through main.
  CancelFlag cancel = make_cancel_flag();
  (void)run_state::install_restore_interrupt_handler(cancel);
  return Prepared{std::move(*pairs), std::move(*keys), std::move(*client), std::move(staging_root),
                  std::move(cancel), settings.allow_file_remotes};
}

Step<Staged> stage(const Prepared& prepared) {
  // The folder enters the staging slot the moment it exists: it fills with decrypted files, and an
  // interrupt during the download must not leave them behind. The interrupt stops the download;
  // the folder goes once its files are closed.
  DownloadRedraw redraw;
  run_state::begin_staging_writes();
  auto staged = stage_ns::stage_backup(
      prepared.client, prepared.keys, prepared.staging_root,
      [&redraw](const stage_ns::DownloadProgress& p) { show_download_progress(redraw, p); },
      [](const fs::Path& folder) { set_staging_slot(folder); }, prepared.cancel);
  if (run_state::end_staging_writes()) {
    run_state::clean_up_restore_before_write();
    return end_with(kInterruptedExitCode);
  }
  console::write_stderr("\n");
  if (!staged) {
    set_staging_slot(std::nullopt);
    if (restore::is_backup_not_found(staged.error()))
      return end_with(Error::msg("no backup found for this code (check for typos)"));
    return end_with(Error::context("restore download failed", staged.error()));
  }
  // From here on every way out removes the staging folder.
  StagingGuard guard(staged->folder);
  set_staging_slot(staged->folder);

  // The server and the local state learn that the backup was used; never fatal.
  record_touch(prepared.client, prepared.keys);
  return Staged{std::move(*staged), std::move(guard)};
}

Result<Plans> make_plans(const RestoreArgs& args, const Prepared& prepared, Staged& staged) {
  Plans plans;
  auto target = settle_target(args.target);
  if (!target) return std::unexpected(std::move(target.error()));
  plans.target = std::move(*target);
  // Another user's folder (a shared /tmp) is theirs to fill with links and names ahead of us.
  if (auto info = fs::symlink_status(plans.target);
      info && fs::is_real_folder(*info) && !info->owned_by_current_user)
    return std::unexpected(Error::msg(
        fmt::format("the target {} belongs to another user; refusing to use it", shown_path(plans.target))));

  auto item_policies = item_policy_table(prepared.item_policies, staged.backup.manifest);
  if (!item_policies) return std::unexpected(std::move(item_policies.error()));
  plans.item_policies = std::move(*item_policies);

  const plan_ns::ItemKindsOn kinds{.configs = !args.no_configs, .history = !args.no_history, .repos = !args.no_repos};
  // The preview shows each repository's policy, so they are set before it; only an answer to the
  // conflict question changes them afterwards. The repositories read their items' entries, so they
  // come before the file plan, which takes the manifest's entries over.
  plans.default_policy = args.on_conflict.value_or(apply::ConflictPolicy::Backup);
  if (kinds.repos) {
    plans.repos = prepare_repositories(staged.backup, plans.target, prepared.allow_file_remotes);
    set_repository_policies(plans.repos, plans.default_policy, plans.item_policies);
  }
  // The extension lists are an item of the configs.
  if (kinds.configs) plans.extensions = apply::read_extension_lists(staged.backup);

  auto locations = plan_ns::resolve_real_locations(staged.backup, kinds.configs, kinds.history);
  auto files = plan_ns::build_restore_plan(staged.backup, plans.target, locations.locations);
  if (!files) return std::unexpected(Error::context("cannot build the restore plan", files.error()));
  plans.files = std::move(*files);
  plan_ns::mark_real_places(plans.files, plan_ns::guarded_places());
  plan_ns::route_items(plans.files, kinds);
  plans.files.warnings.insert(plans.files.warnings.end(), std::make_move_iterator(locations.warnings.begin()),
                              std::make_move_iterator(locations.warnings.end()));
  return plans;
}

void release_manifest_entries(Staged& staged) {
  for (auto& item : staged.backup.manifest.items) std::vector<manifest::Entry>().swap(item.entries);
}

Step<void> preview_and_confirm(const RestoreArgs& args, Plans& plans) {
  print_preview(args, plans);
  // --yes alone never writes outside the target.
  if (args.yes && !args.allow_redirect) {
    if (const auto* e = first_redirected_item(plans.files))
      return end_with(Error::msg(fmt::format(
          "This restore would write configs/history to their real locations (e.g. {}). Re-run without --yes "
          "to review, add --no-configs/--no-history, or pass --allow-redirect.",
          shown_path(e->destination))));
  }
  if (writes_at_real_locations(plans.files))
    console::write_stdout(
        "Configs and history are restored to their real locations on this PC (see \"->\" above); existing "
        "files are backed up first.\n");

  if (!args.yes) {
    auto answer = prompt_line("Apply? [y/N] ");
    if (!answer) return end_with(std::move(answer.error()));
    if (!*answer || !is_yes_answer(**answer)) {
      write_nothing_written(plans.target);
      return end_with(0);
    }
  }
  // Asked once, and only of someone who is there to answer and said nothing about conflicts.
  if (!args.on_conflict && !args.yes && conflict_question_needed(plans)) {
    auto chosen = ask_conflict_policy(prompt_line, [](std::string_view t) { console::write_stdout(t); });
    if (!chosen) return end_with(std::move(chosen.error()));
    if (!*chosen) {
      write_nothing_written(plans.target);
      return end_with(0);
    }
    plans.default_policy = **chosen;
    set_repository_policies(plans.repos, plans.default_policy, plans.item_policies);
  }

  // A repository folder under 'stop' ends the restore before anything is written.
  if (auto stopped = stopped_repository(plans.repos))
    return end_with(Error::msg(fmt::format(
        "stopped before writing anything: the repository folder {} already exists and the policy for it is "
        "'stop'",
        *stopped)));
  return {};
}

RepoTally rebuild_repositories(const Plans& plans, const ApplyOutcome& files, const CancelFlag& cancel,
                               bool verbose) {
  if (repository_count(plans.repos) == 0) return {};
  // Plans that never got their turn count as interrupted: the restore did not do all it showed.
  if (files.kind == ApplyOutcome::Kind::Interrupted) {
    console::write_stdout("\nRepositories were not restored (the restore was interrupted).\n");
    return {};
  }
  return restore_repositories(plans.repos, cancel, verbose);
}

bool install_extensions(const RestoreArgs& args, const Plans& plans, const Outcomes& done,
                        const CancelFlag& cancel) {
  if (done.files.kind == ApplyOutcome::Kind::Interrupted || done.repos.interrupted) return false;
  const apply::SavedExtensionLists& lists = plans.extensions;
  // Only VS Code extensions are installed; Zed's are listed for the user to add.
  if (lists.vscode.empty()) {
    if (!lists.zed.empty()) print_extensions_report(lists, nullptr, std::nullopt);
    return false;
  }
  if (args.no_extensions) {
    print_extensions_report(lists, nullptr, "VS Code: not installed (--no-extensions)");
    return false;
  }
  const bool had_failures = done.files.kind == ApplyOutcome::Kind::HadFailures;
  if (had_failures || (args.yes && !args.allow_redirect)) {
    const std::string_view reason =
        had_failures ? "Skipping extension installs because the restore had failures"
                     : "Editor extensions were NOT installed (--yes needs --allow-redirect for that); re-run "
                       "without --yes to review them";
    console::write_stdout(fmt::format("\n{}\n", reason));
    print_extensions_report(lists, nullptr, reason);
    return false;
  }
  const auto installs = apply::install_vscode_extensions(
      lists.vscode, [](const std::string& line) { print_progress_line(line); },
      cancel);
  print_extensions_report(lists, &installs, std::nullopt);
  return installs.interrupted;
}

Result<int> verdict(const Outcomes& done) {
  // Ctrl-C is ignored from here on.
  run_state::finish_restore();
  if (done.extensions_interrupted) {
    console::write_stderr("Interrupted during the extension installs.\n");
    return kInterruptedExitCode;
  }
  if (done.repos.interrupted) {
    console::write_stderr("Interrupted during the repository restore. The report above shows what was done.\n");
    return kInterruptedExitCode;
  }
  const std::size_t failed_repos = done.repos.failed;
  switch (done.files.kind) {
    case ApplyOutcome::Kind::Complete:
      if (failed_repos == 0) return 0;
      return std::unexpected(Error::msg(
          fmt::format("{} repository(ies) could not be restored (see the report above)", failed_repos)));
    case ApplyOutcome::Kind::Interrupted:
      console::write_stderr("Interrupted. The report above shows what was done.\n");
      return kInterruptedExitCode;
    case ApplyOutcome::Kind::HadFailures:
      break;
  }
  if (failed_repos > 0)
    return std::unexpected(
        Error::msg(fmt::format("{} item(s) and {} repository(ies) could not be restored (see the report above)",
                               done.files.failures, failed_repos)));
  return std::unexpected(
      Error::msg(fmt::format("{} item(s) could not be restored (see the report above)", done.files.failures)));
}

}  // namespace carrivo::cli::restore_cmd
