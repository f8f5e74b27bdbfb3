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
#include <vector>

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
    std::set<std::string> staged_lower;
    std::vector<std::string> staged, staged_files;
    for (std::size_t j = 0; j < item.entries.size(); ++j) {
      const auto& e = item.entries[j];
      if (e.t == manifest::EntryKind::File) files += *e.size;
      if (layout->skipped_index.contains({i, j})) continue;
      // Staged: inside the item's folder, a plain Windows name at every step.
      check(!paths::check_stored_path(e.p) && !paths::check_windows_name(e.p));
      std::string lower = text::lowercase(e.p);
      check(staged_lower.insert(lower).second || e.t == manifest::EntryKind::Folder);
      if (e.t == manifest::EntryKind::File) staged_files.push_back(lower + "/");
      staged.push_back(std::move(lower));
    }
    // Nothing staged lies below a staged file (checked pairwise: the inputs are small).
    if (staged.size() * staged_files.size() <= 100000) {
      for (const std::string& f : staged_files) {
        for (const std::string& p : staged) check(!p.starts_with(f));
      }
    }
  }
  check(files == m->archive_len);
  return 0;
}
