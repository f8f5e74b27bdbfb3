// The staging folders that an apply empties, removed on a thread of their own while the next files
// move, so that the removal of the staging folder at the end of a restore finds little left.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/fs.hpp"

namespace carrivo::restore::apply {

class EmptiedFolderSweep {
 public:
  EmptiedFolderSweep() = default;
  ~EmptiedFolderSweep() { finish(); }
  EmptiedFolderSweep(const EmptiedFolderSweep&) = delete;
  EmptiedFolderSweep& operator=(const EmptiedFolderSweep&) = delete;

  // `folder`, at or below `top`, may be empty now: it is removed if it is, and after it each
  // folder above it up to and including `top` that this leaves empty. A folder that still holds
  // anything stays, and so does everything when no thread can be had: the removal of the staging
  // folder at the end takes what is left.
  void offer(platform::fs::Path folder, platform::fs::Path top);
  // What was offered and not yet tried is dropped.
  void drop_queue();
  // Returns once every offer is done with; nothing may be offered after.
  void finish();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<platform::fs::Path, platform::fs::Path>> queue_;
  bool closing_ = false;
  bool no_thread_ = false;
  std::thread thread_;
};

}  // namespace carrivo::restore::apply
