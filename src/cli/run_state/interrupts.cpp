#include "cli/run_state/interrupts.hpp"

#include "cli/run_state/run_state.hpp"
#include "core/backup/lock.hpp"
#include "core/repo/capture/capture_folders.hpp"
#include "core/runner/runner.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/interrupt.hpp"

namespace carrivo::cli::run_state {

namespace fs = platform::fs;

void on_backup_interrupt() {
  // A program the run started in a group of its own (the editor's command line) never sees the
  // console's Ctrl-C: it and what it started end before the process does, and before its working
  // folders go (Windows refuses to remove a folder a running program is in).
  runner::end_runs_for_exit();
  CleanupSlots& slots = cleanup_slots();
  (void)fs::remove_all(repo::repos_pending_folder());
  if (auto work = slots.work_folder.get()) (void)fs::remove_all(*work);

  bool others = lock_lost();
  // Under the slot's mutex, so that a refresh on the main thread cannot rewrite the lock between
  // the ownership test and the delete.
  slots.lock.with([&](const std::optional<fs::Path>& lock) {
    if (!lock) return;
    if (!carrivo::backup::release_lock(*lock)) others = true;
  });

  if (upload_started()) {
    platform::console::write_stderr("\nInterrupted. Run `carrivo backup --code <CODE>` to resume.\n");
  } else if (!others) {
    if (auto blob = slots.blob.get()) (void)fs::remove_file(*blob);
  } else {
    platform::console::write_stderr(
        "\nInterrupted. The lock for this code belongs to another run; its files were left alone.\n");
  }
  end_process(130);
}

void clean_up_restore_before_write() {
  runner::end_runs_for_exit();
  if (auto staging = cleanup_slots().staging.take()) (void)fs::remove_all(*staging);
  platform::console::write_stderr("\nInterrupted. Nothing was written to the target.\n");
}

void end_restore_before_write() {
  clean_up_restore_before_write();
  end_process(130);
}

void on_restore_interrupt(const CancelFlag& cancel) {
  if (interrupt_before_write()) {
    if (cancel) cancel->store(true, std::memory_order_release);
    if (claim_staging_on_interrupt(kStagingWritesPatience) == StagingClaim::Writer) return;
    end_restore_before_write();
  }
  if (restore_phase() == RestorePhase::Applying && cancel && !cancel->exchange(true)) {
    platform::console::write_stderr("\nInterrupted: finishing the current entry, then stopping.\n");
  }
}

bool install_backup_interrupt_handler() {
  return platform::interrupt::install_handler([] { on_backup_interrupt(); }).has_value();
}

bool install_restore_interrupt_handler(CancelFlag cancel) {
  return platform::interrupt::install_handler([cancel = std::move(cancel)] { on_restore_interrupt(cancel); })
      .has_value();
}

}  // namespace carrivo::cli::run_state
