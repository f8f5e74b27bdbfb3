/*
 * Carries a restore from the switch into the applying phase to its printed report.
 * apply_and_report claims the phase, builds the options, applies the plan, tightens SSH
 * permissions, then takes the secret items' entries out of the report before rendering it.
 * outcome_of reduces that same report to the returned outcome. Progress goes to standard error and
 * the report to standard output, so each can be redirected alone.
 */
#include "cli/restore/apply_and_report.hpp"

#include <chrono>
#include <thread>
#include <variant>

#include "cli/restore/progress.hpp"
#include "cli/restore/reports.hpp"
#include "cli/run_state/run_state.hpp"
#include "core/restore/apply/ssh_permissions.hpp"
#include "platform/console.hpp"

namespace carrivo::cli::restore_cmd {

namespace apply = restore::apply;
namespace console = platform::console;

// An interrupted run carries a count of 0 even when entries had already failed.
ApplyOutcome outcome_of(const apply::ApplyReport& report) {
  if (report.interrupted) return {ApplyOutcome::Kind::Interrupted, 0};
  // Two failed entries, one failed link and a stop reason give 2 + 1 + 1 = 4.
  const std::uint64_t failures =
      report.failed.size() + report.links_failed.size() + (report.stop_reason ? 1 : 0);
  if (failures != 0) return {ApplyOutcome::Kind::HadFailures, failures};
  return {};
}

Result<ApplyOutcome> apply_and_report(const restore::plan::RestorePlan& plan,
                                      const ItemPolicies& item_policies, apply::ConflictPolicy default_policy,
                                      const CancelFlag& cancel, bool verbose) {
  const bool terminal = console::stderr_is_terminal();
  if (!run_state::begin_applying()) {
    // The Ctrl-C thread is removing the staging folder and will end the process.
    for (int i = 0; i < 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return std::unexpected(Error::msg("interrupted before anything was written"));
  }

  apply::ApplyOptions options;
  options.policies.by_item = item_policies;
  options.policies.default_policy = default_policy;
  options.cancel = cancel;
  // This run's staging folder goes once the repositories are rebuilt, and nothing after the apply
  // reads the files the apply writes (repository and extension files are not among them).
  options.move_staged = true;
  options.progress = [terminal](const apply::ApplyProgress& p) {
    show_apply_progress(terminal, p.entries_done, p.entries_total, p.bytes_done, p.bytes_total);
  };
  auto report = apply::apply_restore_plan(plan, options);
  if (report) apply::harden_ssh_permissions(plan, *report);
  // The progress line is redrawn in place without a line end, so it is closed here before an error
  // or the report follows.
  if (terminal) console::write_stderr("\n");

  if (!report) {
    if (std::holds_alternative<apply::ApplyError::StoppedOnConflict>(report.error().value()))
      return std::unexpected(Error::context("nothing was written", report.error()));
    return std::unexpected(Error::from(report.error()));
  }
  // Must precede rendering, because it removes entries from the report itself; outcome_of does not
  // read that list.
  const SecretSkips secret_skips = take_secret_skips(*report, plan);
  console::write_stdout(render_restore_report(*report, plan.warnings, verbose, secret_skips));
  return outcome_of(*report);
}

}  // namespace carrivo::cli::restore_cmd
