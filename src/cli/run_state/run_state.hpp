// The process-wide state that the Ctrl-C thread reads while a backup or restore works on the main
// thread: four path slots (each behind its own mutex), two flags that are only ever set, and the
// phase of a restore. It lives for the whole process, so the handler can clean up what the main
// thread's guards would have, had the process not been ended under them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

namespace carrivo::cli::run_state {

// An optional path behind its own mutex: a reader sees the old or the new path, never a torn one.
class PathSlot {
 public:
  using Path = std::filesystem::path;

  void set(Path p) {
    std::lock_guard lock(mutex_);
    value_ = std::move(p);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    value_.reset();
  }
  std::optional<Path> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // The path, leaving the slot empty.
  std::optional<Path> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::nullopt);
  }
  // Runs `fn` with the slot's content while holding its mutex, so that a check and the file work
  // that follows it cannot interleave with the other thread's.
  template <class F>
  decltype(auto) with(F&& fn) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(value_);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Path> value_;
};

struct CleanupSlots {
  PathSlot work_folder;  // this run's extension working folder
  PathSlot lock;         // the lock file this run holds
  PathSlot blob;         // the pending backup file being written or uploaded
  PathSlot staging;      // the restore's staging folder
};

CleanupSlots& cleanup_slots();

// From now on the pending backup file may be needed for a resume.
void set_upload_started();
bool upload_started();
// The lock is no longer ours: the pending file and the lock belong to the other run.
void set_lock_lost();
bool lock_lost();

enum class RestorePhase : std::uint8_t {
  BeforeWrite = 0,  // nothing written into the target yet
  Applying = 1,     // writes may be in progress
  Interrupted = 2,  // Ctrl-C came before anything was written; the process is ending
  Finished = 3,     // the writing work is over; Ctrl-C is ignored
};

RestorePhase restore_phase();
// BeforeWrite -> Applying; false when the Ctrl-C thread got there first (phase Interrupted).
bool begin_applying();
// BeforeWrite -> Interrupted; false when the apply has started or the restore is over.
bool interrupt_before_write();
// Any phase -> Finished.
void finish_restore();

// The restore's download fills the staging folder on the main thread, with a file open at any
// moment; Windows cannot remove an open file, so a Ctrl-C then must not remove the folder under it.
// The interrupt asks the download to stop and waits a while for it; whoever sees the writes end
// first after the interrupt removes the folder and ends the process.
void begin_staging_writes();
// The writes are over and their files closed. True when an interrupt came during them: the caller
// then removes the staging folder and ends the process. When the interrupt gave up waiting and took
// the clean-up over, this never returns (the interrupt ends the process).
[[nodiscard]] bool end_staging_writes();
enum class StagingClaim {
  NoWrites,  // nothing writes into the staging folder: the interrupt removes it at once
  Writer,    // the writes ended within the wait: the main thread does the clean-up
  TimedOut,  // the writes are stuck (a stalled read): the interrupt does the clean-up regardless
};
// From the interrupt, once it has asked the download to stop.
StagingClaim claim_staging_on_interrupt(std::chrono::milliseconds patience);

// Puts the flags and the phase back to their start values (tests only: a run never clears them).
void reset_for_test();

// Ends the process at once with `code`: no destructor or guard of any thread runs.
[[noreturn]] void end_process(int code);

}  // namespace carrivo::cli::run_state
