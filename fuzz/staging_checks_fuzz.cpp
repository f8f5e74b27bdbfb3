// Fuzz target: a manifest text from another PC through the staging checks. The checks must never
// crash, their time and memory must stay near the size of the manifest (the run's RSS limit stops a
// table that grows with the square of a path's depth), and every entry they stage must stay inside
// its item's folder below the run folder: a relative path of plain names under a one-name item id,
// no two staged paths of an item equal without regard to case, none below a staged file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <string>

#include "core/manifest/manifest.hpp"
#include "core/paths/stored_path.hpp"
#include "core/restore/stage/staging_checks.hpp"
#include "core/text/text.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace carrivo;
  auto m = manifest::parse_manifest_json(std::span<const std::uint8_t>(data, size));
  if (!m) return 0;
  auto layout = restore::stage::validate_and_lay_out_staging(*m, m->data_chunks);
  if (!layout) return 0;
  std::uint64_t files = 0;
  for (std::size_t i = 0; i < m->items.size(); ++i) {
    const auto& item = m->items[i];
    check(item.id.find('/') == std::string::npos && !paths::check_stored_path(item.id) &&
          !paths::check_windows_name(item.id));
    std::set<std::string> staged_lower, staged_files;
    for (std::size_t j = 0; j < item.entries.size(); ++j) {
      const auto& e = item.entries[j];
      if (e.t == manifest::EntryKind::File) files += *e.size;
      if (layout->skipped_index.contains({i, j})) continue;
      // Staged: inside the item's folder, a plain Windows name at every step.
      check(!paths::check_stored_path(e.p) && !paths::check_windows_name(e.p));
      const std::string lower = text::lowercase(e.p);
      check(staged_lower.insert(lower).second || e.t == manifest::EntryKind::Folder);
      for (std::size_t at = lower.find('/'); at != std::string::npos; at = lower.find('/', at + 1)) {
        check(!staged_files.contains(lower.substr(0, at)));
      }
      if (e.t == manifest::EntryKind::File) staged_files.insert(lower);
    }
  }
  check(files == m->archive_len);
  return 0;
}
