// Staged files sealed ahead of the apply on worker threads: their time and mode set where they lie,
// as seal_staged_file does, while the apply's own thread moves the files sealed before them. A
// file's seal depends only on its entry, its staged file and the volume of its destination's
// folder; that volume is looked up by the worker, and the apply takes a result only where it sees
// the same volume.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/restore/apply/write_file_steps.hpp"

namespace carrivo::restore::apply {

class SealsAhead {
 public:
  using Sealed = std::expected<std::optional<SealedFile>, EntryFailure>;

  // Seals the staged files of `entries` (indices into the plan's entries, in plan order), at most
  // `window` ahead of the files taken, on up to `workers` threads; as many as can be had.
  SealsAhead(const plan::RestorePlan& plan, const CancelView& cancel, std::vector<std::size_t> entries,
             unsigned workers, std::size_t window);
  ~SealsAhead();
  SealsAhead(const SealsAhead&) = delete;
  SealsAhead& operator=(const SealsAhead&) = delete;

  // The seal of plan entry `index` made for the destination volume `volume`, waiting for it when a
  // worker has it in hand; nothing when that entry is not among the ones sealed ahead (or already
  // passed), when no worker runs, or when the worker saw another volume. Entries are taken in plan
  // order; those skipped over are dropped. Called from one thread only.
  std::optional<Sealed> take(std::size_t index, std::uint64_t volume);

 private:
  struct Slot {
    std::optional<Sealed> sealed;
    std::uint64_t volume = 0;
    std::atomic<bool> done{false};  // set by its worker once the rest is written
  };

  void run();
  // Positions that workers may still take before the window is full.
  std::size_t room() const { return taken_.load() + window_ - next_; }
  std::size_t resume_at() const { return std::max<std::size_t>(window_ / 4, 1); }

  const plan::RestorePlan& plan_;
  const CancelView& cancel_;
  std::vector<std::size_t> entries_;
  std::size_t window_;
  std::unique_ptr<Slot[]> slots_;  // by position in entries_, modulo the window
  std::size_t next_ = 0;           // the next position a worker takes; under the mutex
  std::atomic<std::size_t> taken_{0};  // positions below this are the apply's, done with
  std::atomic<unsigned> idle_{0};      // workers waiting for room in the window
  std::atomic<bool> waiting_{false};   // the apply waits for a slot
  bool stop_ = false;
  std::mutex mutex_;
  std::condition_variable work_, ready_;
  std::vector<std::thread> threads_;
};

}  // namespace carrivo::restore::apply
