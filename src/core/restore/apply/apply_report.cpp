#include "core/restore/apply/apply_report.hpp"

#include <fmt/format.h>

namespace carrivo::restore::apply {

EntryFailure path_error(std::string_view context, const platform::IoError& error) {
  return EntryFailure{fmt::format("{}: {}", context, platform::system_text(error)), is_disk_full(error), false};
}

// The platform maps ENOSPC and EDQUOT, and the Windows codes 112 and 1295, to StorageFull.
bool is_disk_full(const platform::IoError& error) { return error.kind == platform::IoKind::StorageFull; }

}  // namespace carrivo::restore::apply
