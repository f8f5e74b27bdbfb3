// The progress events of a restore download, handed to an optional callback on the downloading thread.
#pragma once

#include <cstdint>
#include <functional>

namespace carrivo::restore::stage {

// `receiving` is false while the backup is opened and its manifest read (then `done` and `total` are
// 0); afterwards the events count the archive bytes that the staging sink has taken.
struct DownloadProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool receiving = false;

  static DownloadProgress reading_manifest() { return {}; }
  static DownloadProgress data(std::uint64_t done, std::uint64_t total) { return {done, total, true}; }
  bool is_reading_manifest() const { return !receiving; }

  bool operator==(const DownloadProgress&) const = default;
};

// Empty when no progress is wanted.
using ProgressCallback = std::function<void(const DownloadProgress&)>;

}  // namespace carrivo::restore::stage
