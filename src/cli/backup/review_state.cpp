/*
 * Loads the local state, changes only the fields this run decides and saves it again, so the other
 * loaded fields are written back as they were.
 */
#include "cli/backup/review.hpp"
#include "core/state/state.hpp"
#include "core/time/time.hpp"
#include "core/text/utf8.hpp"
#include "platform/fs.hpp"

namespace carrivo::cli::backup {

Status record_backup_in_state(const std::optional<std::vector<std::filesystem::path>>& folders,
                              const std::optional<std::vector<std::string>>& excluded) {
  auto st = state::load_state();
  if (!st) return std::unexpected(Error::context("cannot read the local state", st.error()));
  // An absent value keeps what was stored, whereas an empty list replaces it and so clears the
  // remembered folders.
  if (folders) {
    st->folders.clear();
    for (const auto& f : *folders) st->folders.push_back(text::to_valid_utf8(platform::fs::path_to_utf8(f)));
  }
  if (excluded) st->excluded = *excluded;
  st->last_backup = time::now_timestamp();
  if (auto saved = state::save_state(*st); !saved) {
    return std::unexpected(Error::context("backup uploaded, but the local state could not be saved", saved.error()));
  }
  return {};
}

}  // namespace carrivo::cli::backup
