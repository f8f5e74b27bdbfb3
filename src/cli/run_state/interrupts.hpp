// What a Ctrl-C does during a backup and during a restore. Both run on the interrupt thread while
// the main thread goes on working, and read only the shared run state.
#pragma once

#include "core/cancel/cancel.hpp"

namespace carrivo::cli::run_state {

// The first Ctrl-C of a backup: removes this run's working folders and its lock (while ours), and
// the pending backup file unless it may be resumed or belongs to another run; prints what was left
// and ends the process with exit code 130.
[[noreturn]] void on_backup_interrupt();

// Every Ctrl-C of a restore: before anything was written, removes the staging folder and ends the
// process with 130; during the apply, sets `cancel` once so that the restore stops after the
// current entry; otherwise nothing.
void on_restore_interrupt(const CancelFlag& cancel);

// Install the handlers as the console's Ctrl-C callback, replacing any earlier one. False when no
// handler could be installed; the command then goes on without one.
bool install_backup_interrupt_handler();
bool install_restore_interrupt_handler(CancelFlag cancel);

}  // namespace carrivo::cli::run_state
