#include "core/restore/apply/seals_ahead.hpp"

#include <system_error>
#include <utility>

namespace carrivo::restore::apply {

namespace fs = platform::fs;

namespace {

// A worker takes this many positions at once, so that the workers seldom meet at the lock.
constexpr std::size_t kBatch = 16;

}  // namespace

SealsAhead::SealsAhead(const plan::RestorePlan& plan, const CancelView& cancel, std::vector<std::size_t> entries,
                       unsigned workers, std::size_t window)
    : plan_(plan),
      cancel_(cancel),
      entries_(std::move(entries)),
      window_(std::max<std::size_t>(window, 1)),
      slots_(std::make_unique<Slot[]>(window_)) {
  for (unsigned i = 0; i < workers && !entries_.empty(); ++i) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

SealsAhead::~SealsAhead() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  for (auto& t : threads_) t.join();
}

std::optional<SealsAhead::Sealed> SealsAhead::take(std::size_t index, std::uint64_t volume) {
  if (threads_.empty()) return std::nullopt;
  // Positions skipped over are waited for all the same: their slot is free only once its worker
  // is done with it.
  for (std::size_t at = taken_.load(); at < entries_.size() && entries_[at] <= index; at = taken_.load()) {
    Slot& slot = slots_[at % window_];
    if (!slot.done.load()) {
      std::unique_lock lock(mutex_);
      waiting_.store(true);
      ready_.wait(lock, [&] { return slot.done.load(); });
      waiting_.store(false);
    }
    const bool mine = entries_[at] == index;
    std::optional<Sealed> sealed = std::exchange(slot.sealed, std::nullopt);
    const std::uint64_t seen = slot.volume;
    slot.done.store(false);
    taken_.store(at + 1);
    // Workers go idle at a full window, and on when a quarter of it is free again.
    if (idle_.load() > 0) {
      const std::lock_guard lock(mutex_);
      if (room() >= resume_at()) work_.notify_all();
    }
    if (mine) return seen == volume ? std::move(sealed) : std::nullopt;
  }
  return std::nullopt;
}

void SealsAhead::run() {
  // The folder of the last destination this worker looked at, and its volume: the files of a
  // folder follow one another.
  fs::Path::string_type last_folder;
  std::uint64_t last_volume = 0;
  bool looked = false;
  for (;;) {
    std::size_t from = 0, to = 0;
    {
      std::unique_lock lock(mutex_);
      if (!stop_ && next_ < entries_.size() && room() == 0) {
        idle_.fetch_add(1);
        work_.wait(lock, [this] { return stop_ || room() >= resume_at(); });
        idle_.fetch_sub(1);
      }
      if (stop_ || next_ >= entries_.size()) return;
      from = next_;
      to = std::min({entries_.size(), next_ + kBatch, next_ + room()});
      next_ = to;
    }
    for (std::size_t pos = from; pos < to; ++pos) {
      const plan::PlanEntry& e = plan_.entries[entries_[pos]];
      const fs::Path folder = e.destination.parent_path();
      if (!looked || folder.native() != last_folder) {
        auto info = fs::symlink_status(folder);
        last_volume = info ? info->device : 0;
        last_folder = folder.native();
        looked = true;
      }
      Slot& slot = slots_[pos % window_];
      slot.sealed = seal_staged_file(plan_, cancel_, e, last_volume);
      slot.volume = last_volume;
      slot.done.store(true);
      if (waiting_.load()) {
        const std::lock_guard lock(mutex_);
        ready_.notify_one();
      }
    }
  }
}

}  // namespace carrivo::restore::apply
