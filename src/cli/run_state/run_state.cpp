#include "cli/run_state/run_state.hpp"

#include <cstdlib>

namespace carrivo::cli::run_state {

namespace {

std::atomic<bool> g_upload_started{false};
std::atomic<bool> g_lock_lost{false};
std::atomic<RestorePhase> g_phase{RestorePhase::BeforeWrite};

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

void reset_for_test() {
  g_upload_started.store(false);
  g_lock_lost.store(false);
  g_phase.store(RestorePhase::BeforeWrite);
  CleanupSlots& slots = cleanup_slots();
  slots.work_folder.clear();
  slots.lock.clear();
  slots.blob.clear();
  slots.staging.clear();
}

void end_process(int code) { std::_Exit(code); }

}  // namespace carrivo::cli::run_state
