#include "core/restore/apply/emptied_folder_sweep.hpp"

#include <system_error>

namespace carrivo::restore::apply {

namespace fs = platform::fs;

namespace {

// `folder` is `top` or lies below it, by their texts (the apply builds both the same way).
bool at_or_below(const fs::Path& folder, const fs::Path& top) {
  const auto& f = folder.native();
  const auto& t = top.native();
  if (f.size() < t.size() || f.compare(0, t.size(), t) != 0) return false;
  return f.size() == t.size() || f[t.size()] == fs::Path::preferred_separator || f[t.size()] == '/';
}

}  // namespace

void EmptiedFolderSweep::offer(fs::Path folder, fs::Path top) {
  {
    std::lock_guard lock(mutex_);
    if (no_thread_ || closing_) return;
    queue_.emplace_back(std::move(folder), std::move(top));
  }
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      std::lock_guard lock(mutex_);
      no_thread_ = true;
      queue_.clear();
      return;
    }
  }
  wake_.notify_one();
}

void EmptiedFolderSweep::drop_queue() {
  std::lock_guard lock(mutex_);
  queue_.clear();
}

void EmptiedFolderSweep::finish() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void EmptiedFolderSweep::run() {
  for (;;) {
    std::pair<fs::Path, fs::Path> next;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    auto& [folder, top] = next;
    // Only a folder that is empty goes: a removal fails on one that still holds anything.
    while (at_or_below(folder, top) && fs::remove_dir(folder)) {
      if (folder.native().size() == top.native().size()) break;
      folder = folder.parent_path();
    }
  }
}

}  // namespace carrivo::restore::apply
