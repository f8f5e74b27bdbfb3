// Applying a restore plan: writes the folders, files and links of the plan in three passes, never
// deleting or replacing an existing item: one that differs is moved to a backup name, kept, or the
// whole apply is refused before anything is written, as the item's conflict policy says.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <variant>

#include "core/error/message.hpp"

#include "core/cancel/cancel.hpp"
#include "core/restore/apply/apply_report.hpp"
#include "core/restore/plan/restore_plan.hpp"
#include "platform/fs.hpp"
#include "platform/io_error.hpp"

namespace carrivo::restore::apply {

enum class ConflictPolicy : std::uint8_t { Backup = 0, Skip = 1, Stop = 2 };

struct PolicyTable {
  std::map<std::string, ConflictPolicy, std::less<>> by_item;  // exact item names
  ConflictPolicy default_policy = ConflictPolicy::Backup;
};

ConflictPolicy policy_for_entry(const PolicyTable& table, const plan::PlanEntry& entry);

struct ApplyProgress {
  std::string label;
  std::uint64_t entries_done = 0;
  std::uint64_t entries_total = 0;
  std::uint64_t bytes_done = 0;   // sizes of the file entries written so far (Create, Overwrite)
  std::uint64_t bytes_total = 0;  // sizes of every file entry to be written
};

using ApplyProgressCallback = std::function<void(const ApplyProgress&)>;

struct ApplyOptions {
  PolicyTable policies;
  CancelView cancel;  // may be empty
  ApplyProgressCallback progress;  // may be empty; called on the calling thread after each entry
  // The time the backup stamp is made of (now_timestamp() when empty); for tests.
  std::function<std::string()> timestamp;
  // The staging folder is thrown away after the apply: its files may be moved into place instead of
  // copied, where they share a volume with their destinations.
  bool move_staged = false;
  // With move_staged, a staged file on its destination's volume gets its time and mode where it
  // lies and is moved once, straight to its name, after one flush of that volume. Where a moved file
  // keeps the access of the folder it came from (Windows), it goes through a temporary name beside
  // its destination instead, which takes that folder's access before the final move.
  bool move_straight = platform::fs::moved_file_keeps_own_access();
};

class ApplyError {
 public:
  struct StoppedOnConflict {
    std::string item;
    std::uint64_t conflicts = 0;
    platform::fs::Path example;
  };
  struct InvalidTarget {
    platform::fs::Path path;
    std::string reason;
  };
  struct CreateTarget {
    platform::fs::Path path;
    platform::IoError source;
  };
  using Value = std::variant<StoppedOnConflict, InvalidTarget, CreateTarget>;

  ApplyError(Value v) : value_(std::move(v)) {}  // NOLINT: implicit from a variant
  const Value& value() const { return value_; }
  std::string message() const;
  const platform::IoError* cause() const;  // CreateTarget only

 private:
  Value value_;
};

// The entry's item name, "/", its stored path, and "/" more for a folder.
std::string apply_entry_label(const plan::PlanEntry& entry);

// "YYYYMMDD-HHMMSS" from the digits of a time stamp; "00000000-000000" with fewer than 14 digits.
std::string backup_stamp(std::string_view timestamp);

// Only the three ApplyError cases are errors, each decided before the first entry is touched; a
// full disk and a cancellation still return the report.
std::expected<ApplyReport, ApplyError> apply_restore_plan(const plan::RestorePlan& plan, const ApplyOptions& options);

}  // namespace carrivo::restore::apply
