// The two halves of writing a file into place, so that the apply can let the flushes of several
// files overlap: the copy into a temporary file, and after its flush the move into place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "core/cancel/cancel.hpp"
#include "core/restore/apply/apply_report.hpp"
#include "core/restore/plan/restore_plan.hpp"
#include "platform/fs.hpp"

namespace carrivo::restore::apply {

// A cancel request is seen within one block of a copy.
inline constexpr std::size_t kCopyBlock = 1048576;

struct PreparedFile {
  platform::fs::File file;  // the temporary file, written, still open for its flush
  platform::fs::Path temp;
  platform::fs::Path destination;
  std::uint32_t mode = 0;
  // Set when the file system refused the mode (FAT, exFAT): the file is restored all the same, with
  // the owner-only mode it was created with, and the report says so.
  std::optional<std::string> mode_warning;
  // Set when a file that is not secret keeps the owner-only access it was created with, because
  // the system refused it its folder's: restored all the same, and the report says so.
  std::optional<std::string> access_warning;
  // The destination was free when the plan looked and nobody looked again: an item found there
  // at the move appeared since the preview.
  bool planned_new = false;
};

// How the temporary file gets the staged bytes.
struct PrepareOptions {
  // The staged file itself becomes the temporary file, moved next to the destination, when the two
  // folders share a volume: nothing is copied, and its bytes, still in the cache, reach the disk
  // once, where they stay. Only for a staging folder that is thrown away after the apply. Where the
  // move fails (another volume), the file is copied.
  bool move_staged = false;
  // The copy block, reused from file to file; one is allocated for the call when empty.
  std::span<std::uint8_t> block;
};

// Gives the destination a new temporary file next to it with the staged bytes, and checks its
// length; a failure leaves no temporary file.
std::expected<PreparedFile, EntryFailure> prepare_staged_file(const plan::RestorePlan& plan, const CancelView& cancel,
                                                              const plan::PlanEntry& entry,
                                                              const PrepareOptions& how = {});
// With the result of the temporary file's flush: closes it and moves it into place; a failure
// leaves no temporary file.
std::expected<std::optional<std::string>, EntryFailure> finish_staged_file(PreparedFile& prepared,
                                                                           const platform::IoStatus& flushed);
// Removes a prepared file that will not be moved into place.
void discard_prepared_file(PreparedFile& prepared);

// A staged file given its time and mode where it lies, to be moved once, straight to its name, after
// a flush of its volume: it is complete on disk before it has its name, and one volume flush serves
// many files. Until the move it is the staging folder's, and goes with it on any failure.
struct SealedFile {
  platform::fs::Path staged;
  platform::fs::Path destination;
  std::optional<std::string> mode_warning;  // the file system refused the mode (see PreparedFile)
  bool planned_new = false;
};

// Seals the staged file when it lies on `volume` (the device of the destination's folder) and has
// the planned length; nothing, the file untouched, when it lies on another volume.
std::expected<std::optional<SealedFile>, EntryFailure> seal_staged_file(const plan::RestorePlan& plan,
                                                                        const CancelView& cancel,
                                                                        const plan::PlanEntry& entry,
                                                                        std::uint64_t volume);
// With the results of the flush that covers a sealed file and of its move to its name (a failure
// leaves it in staging).
std::expected<std::optional<std::string>, EntryFailure> move_sealed_into_place(
    SealedFile& sealed, const platform::IoStatus& flushed, const platform::IoStatus& moved);

}  // namespace carrivo::restore::apply
