// The two halves of writing a file into place, so that the apply can let the flushes of several
// files overlap: the copy into a temporary file, and after its flush the move into place.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/cancel/cancel.hpp"
#include "core/restore/apply/apply_report.hpp"
#include "core/restore/plan/restore_plan.hpp"
#include "platform/fs.hpp"

namespace carrivo::restore::apply {

struct PreparedFile {
  platform::fs::File file;  // the temporary file, written, still open for its flush
  platform::fs::Path temp;
  platform::fs::Path destination;
  std::uint32_t mode = 0;
};

// Copies the staged file into a new temporary file next to the destination and checks its length;
// a failure leaves no temporary file.
std::expected<PreparedFile, EntryFailure> prepare_staged_file(const plan::RestorePlan& plan, const CancelView& cancel,
                                                              const plan::PlanEntry& entry);
// With the result of the temporary file's flush: closes it and moves it into place; a failure
// leaves no temporary file.
std::expected<std::optional<std::string>, EntryFailure> finish_staged_file(PreparedFile& prepared,
                                                                           const platform::IoStatus& flushed);
// Removes a prepared file that will not be moved into place.
void discard_prepared_file(PreparedFile& prepared);

}  // namespace carrivo::restore::apply
