/*
 * Holds the state shared by the main thread and the Ctrl-C thread, and settles which of them acts
 * when both could. The phase leaves BeforeWrite through a compare-exchange, so either the apply or
 * the interrupt wins. Around the download, begin_staging_writes and end_staging_writes mark the
 * span in which claim_staging_on_interrupt has to wait, and one mutex orders their flags.
 */
#include "cli/run_state/run_state.hpp"

#include <condition_variable>
#include <cstdlib>
#include <thread>

namespace carrivo::cli::run_state {

namespace {

std::atomic<bool> g_upload_started{false};
std::atomic<bool> g_lock_lost{false};
std::atomic<RestorePhase> g_phase{RestorePhase::BeforeWrite};

struct StagingWrites {
  std::mutex mutex;
  std::condition_variable ended;
  bool writing = false;
  bool interrupted = false;  // an interrupt came while writing and waits for the writes to end
  bool taken_over = false;   // the interrupt stopped waiting and does the clean-up itself
};

StagingWrites& staging_writes() {
  static StagingWrites w;
  return w;
}

}  // namespace

CleanupSlots& cleanup_slots() {
  static CleanupSlots slots;
  return slots;
}

void set_upload_started() { g_upload_started.store(true, std::memory_order_release); }
bool upload_started() { return g_upload_started.load(std::memory_order_acquire); }
void set_lock_lost() { g_lock_lost.store(true, std::memory_order_release); }
bool lock_lost() { return g_lock_lost.load(std::memory_order_acquire); }

RestorePhase restore_phase() { return g_phase.load(std::memory_order_acquire); }

bool begin_applying() {
  auto expected = RestorePhase::BeforeWrite;
  return g_phase.compare_exchange_strong(expected, RestorePhase::Applying, std::memory_order_acq_rel);
}

bool interrupt_before_write() {
  auto expected = RestorePhase::BeforeWrite;
  return g_phase.compare_exchange_strong(expected, RestorePhase::Interrupted, std::memory_order_acq_rel);
}

void finish_restore() { g_phase.store(RestorePhase::Finished, std::memory_order_release); }

void begin_staging_writes() {
  StagingWrites& w = staging_writes();
  std::lock_guard lock(w.mutex);
  w.writing = true;
}

bool end_staging_writes() {
  StagingWrites& w = staging_writes();
  std::unique_lock lock(w.mutex);
  w.writing = false;
  // The interrupt thread is removing the folder and ending the process, so this thread must not go
  // on. It unlocks before it sleeps for good, so the mutex is not held meanwhile.
  if (w.taken_over) {
    lock.unlock();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  w.ended.notify_all();
  return w.interrupted;
}

StagingClaim claim_staging_on_interrupt(std::chrono::milliseconds patience) {
  StagingWrites& w = staging_writes();
  std::unique_lock lock(w.mutex);
  if (!w.writing) return StagingClaim::NoWrites;
  w.interrupted = true;
  // The wait releases the mutex, which lets end_staging_writes in; the predicate guards against
  // spurious wake-ups. On a timeout the mutex is held again, so taken_over is set before a late
  // end_staging_writes can look at it.
  if (w.ended.wait_for(lock, patience, [&] { return !w.writing; })) return StagingClaim::Writer;
  w.taken_over = true;
  return StagingClaim::TimedOut;
}

void reset_for_test() {
  {
    StagingWrites& w = staging_writes();
    std::lock_guard lock(w.mutex);
    w.writing = w.interrupted = w.taken_over = false;
  }
  g_upload_started.store(false);
  g_lock_lost.store(false);
  g_phase.store(RestorePhase::BeforeWrite);
  CleanupSlots& slots = cleanup_slots();
  slots.work_folder.clear();
  slots.lock.clear();
  slots.blob.clear();
  slots.staging.clear();
}

// std::_Exit also skips atexit handlers and static destructors, so the slots are not destroyed
// while the other thread still uses them.
void end_process(int code) { std::_Exit(code); }

}  // namespace carrivo::cli::run_state
