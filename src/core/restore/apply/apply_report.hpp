// What an apply reports: the ApplyReport the restore command prints, and the failure of one entry's
// step, which also tells the apply whether it must stop (a full disk, a cancelled copy).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs.hpp"
#include "platform/io_error.hpp"

namespace carrivo::restore::apply {

using PathPair = std::pair<platform::fs::Path, std::string>;

struct ApplyReport {
  std::vector<std::string> created;  // labels of the entries written
  std::vector<std::pair<platform::fs::Path, platform::fs::Path>> backed_up;  // (existing item, backup name)
  std::vector<platform::fs::Path> skipped_existing;
  std::vector<PathPair> skipped_by_plan;  // (destination, the plan's reason)
  std::vector<PathPair> failed;           // (destination, message)
  std::vector<PathPair> links_failed;     // (destination, message)
  std::vector<std::string> warnings;
  std::optional<std::string> stop_reason;  // "disk full"
  std::uint64_t identical = 0;
  bool interrupted = false;
};

struct EntryFailure {
  std::string message;
  bool disk_full = false;
  bool cancelled = false;

  static EntryFailure fixed(std::string text) { return {std::move(text), false, false}; }
};

// "<context>: <system text>", disk_full from is_disk_full.
EntryFailure path_error(std::string_view context, const platform::IoError& error);

// Storage full or quota exceeded (ENOSPC, EDQUOT; Windows 112, 1295).
bool is_disk_full(const platform::IoError& error);

}  // namespace carrivo::restore::apply
