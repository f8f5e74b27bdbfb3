// The cancel flag that a Ctrl-C thread shares with long-running work (the apply, repository
// rebuilds, extension installs, git runs): set once by the interrupt side, read between units of work.
#pragma once

#include <atomic>
#include <memory>

namespace carrivo {

// Shared by reference counting; only ever set to true.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
// What readers hold: they may test the flag but never set it.
using CancelView = std::shared_ptr<const std::atomic<bool>>;

inline CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

// An absent flag never cancels.
inline bool is_cancelled(const CancelView& flag) {
  return flag != nullptr && flag->load(std::memory_order_acquire);
}

}  // namespace carrivo
