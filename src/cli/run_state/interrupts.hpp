// What a Ctrl-C does during a backup and during a restore. Both run on the interrupt thread while
// the main thread goes on working, and read only the shared run state.
#pragma once

#include <chrono>

#include "core/cancel/cancel.hpp"

namespace carrivo::cli::run_state {

// The first Ctrl-C of a backup: removes this run's working folders and its lock (while ours), and
// the pending backup file unless it may be resumed or belongs to another run; prints what was left
// and ends the process with exit code 130.
[[noreturn]] void on_backup_interrupt();

// Every Ctrl-C of a restore: before anything was written, sets `cancel`, removes the staging folder
// (after the download stopped writing into it, or left that to the main thread) and ends the
// process with 130; during the apply, sets `cancel` once so that the restore stops after the current
// entry; otherwise nothing.
void on_restore_interrupt(const CancelFlag& cancel);

// How long a Ctrl-C during the download waits for it to stop writing.
inline constexpr std::chrono::milliseconds kStagingWritesPatience{5000};

// The clean-up of a restore interrupted before writing: removes the staging folder in the slot and
// says that nothing was written. The main thread then ends the command with 130.
void clean_up_restore_before_write();
// That clean-up and the end of the process with 130: the interrupt thread's way out, since the main
// thread may be waiting on a prompt or a stalled read and cannot be relied on to return.
[[noreturn]] void end_restore_before_write();

// Install the handlers as the console's Ctrl-C callback, replacing any earlier one. False when no
// handler could be installed; the command then goes on without one.
bool install_backup_interrupt_handler();
bool install_restore_interrupt_handler(CancelFlag cancel);

}  // namespace carrivo::cli::run_state
