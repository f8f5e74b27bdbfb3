/*
 * Builds and edits a review list that holds one row per distinct folder. Each folder is packed
 * during the build, and its packed item travels in the row until into_ticked_sources moves the
 * ticked ones out. The tick functions share set_ticked, which finds rows through resolve_item_ref,
 * by key or by the position shown in the rendered list. History and extension notes have no
 * content here: their functions return empty lists or do nothing.
 */
#include "cli/backup/review_list_stand_in.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cli/backup/lock.hpp"
#include "cli/commands/list_keys.hpp"
#include "core/paths/paths.hpp"
#include "core/text/display.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"
#include "platform/env.hpp"

namespace carrivo::cli::backup::stand_in {

namespace fs = platform::fs;

std::expected<ReviewList, pack::PackError> build_review_list(const std::vector<std::filesystem::path>& folders,
                                                             bool /*configs*/, const discover::ScanOptions& options) {
  ReviewList list;
  for (const auto& folder : normalize_folders(folders)) {
    const std::string name = text::to_valid_utf8(fs::path_to_utf8(folder.filename()));
    // The filename is empty for a root folder, so the item is then called "folder".
    auto packed = pack::pack_folder(folder, name.empty() ? "folder" : name, options);
    // One folder that fails to pack discards the whole list, including the rows already built.
    if (!packed) return std::unexpected(packed.error());
    ReviewItem row;
    row.key = folder_item_key(folder);
    row.label = text::to_valid_utf8(fs::path_to_utf8(folder));
    row.warnings = packed->warnings;
    row.size = packed->size;
    // Adds 1 for a file entry and 0 for other kinds. This and the fields above must be read before
    // the packed item is moved into the row.
    for (const auto& e : packed->entries) row.files += e.t == manifest::EntryKind::File;
    row.item = std::move(*packed);
    list.push_back(std::move(row));
  }
  return list;
}

std::string render_review_list(const ReviewList& list, bool /*detailed*/) {
  if (list.empty()) return "Nothing to back up.\n";
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& r = list[i];
    // Positions are printed from 1, as resolve_item_ref expects them. The divisor is one MiB, so
    // 1572864 bytes show as 1.5 MiB.
    out += fmt::format("{} {:>2}. {} (folder) {} files, {:.1f} MiB   key: {}\n", r.ticked ? "[x]" : "[ ]", i + 1,
                       text::display_text(r.label), r.files, static_cast<double>(r.size) / 1048576.0,
                       text::display_text(r.key));
  }
  return out;
}

std::optional<std::size_t> resolve_item_ref(const ReviewList& list, std::string_view ref) {
  const std::string t(text::trim_unicode_space(ref));
  // At most nine digits are converted, so the value fits even a 32-bit unsigned long and stoul
  // cannot throw. In a list of three rows "2" gives index 1, while "0" and "4" give nothing and
  // are not tried as keys. Longer digit strings are compared as keys.
  if (!t.empty() && t.find_first_not_of("0123456789") == std::string::npos && t.size() < 10) {
    const std::size_t n = std::stoul(t);
    if (n >= 1 && n <= list.size()) return n - 1;
    return std::nullopt;
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (keys_match(list[i].key, t)) return i;
  }
  return std::nullopt;
}

namespace {

// Returns the trimmed references that found no row; the others are applied even when some fail.
std::vector<std::string> set_ticked(ReviewList& list, const std::vector<std::string>& refs, bool ticked,
                                    bool numbers) {
  std::vector<std::string> unmatched;
  for (const auto& ref : refs) {
    const std::string t(text::trim_unicode_space(ref));
    const bool is_number = !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
    // Without `numbers`, a reference made up of digits is unmatched at once, whatever its length,
    // instead of selecting a row by position.
    auto at = (numbers || !is_number) ? resolve_item_ref(list, t) : std::nullopt;
    if (at) {
      list[*at].ticked = ticked;
    } else {
      unmatched.push_back(t);
    }
  }
  return unmatched;
}

}  // namespace

// Takes keys only, because a position has no meaning outside the list it was printed from: a
// remembered "2" must not untick the second row.
std::vector<std::string> untick_by_keys(ReviewList& list, const std::vector<std::string>& keys) {
  return set_ticked(list, keys, false, false);
}
std::vector<std::string> untick_by_refs(ReviewList& list, const std::vector<std::string>& refs) {
  return set_ticked(list, refs, false, true);
}
std::vector<std::string> tick_by_refs(ReviewList& list, const std::vector<std::string>& refs) {
  return set_ticked(list, refs, true, true);
}

std::vector<std::string> unticked_keys(const ReviewList& list) {
  std::vector<std::string> keys;
  for (const auto& r : list) {
    if (!r.ticked) keys.push_back(r.key);
  }
  return keys;
}

std::vector<std::string> all_item_keys(const ReviewList& list) {
  std::vector<std::string> keys;
  for (const auto& r : list) keys.push_back(r.key);
  return keys;
}

ReviewTotals ticked_totals(const ReviewList& list) {
  ReviewTotals t;
  for (const auto& r : list) {
    if (!r.ticked) continue;
    ++t.items;
    t.bytes += r.size;
    t.files += r.files;
  }
  return t;
}

// Takes over the list: ticked items are moved out in row order, the unticked ones are destroyed
// with their rows, and the list is left empty.
std::vector<pack::PackedItem> into_ticked_sources(ReviewList&& list) {
  std::vector<pack::PackedItem> items;
  for (auto& r : list) {
    if (r.ticked) items.push_back(std::move(r.item));
  }
  list.clear();
  return items;
}

std::vector<std::filesystem::path> normalize_folders(const std::vector<std::filesystem::path>& folders) {
  std::vector<std::filesystem::path> out;
  std::vector<std::string> seen;
  for (const auto& f : folders) {
    auto n = paths::normalize_path(f);
    // Duplicates are found by the lowercased normalised path, so two spellings that differ only in
    // case count as one. The first one keeps its place and its spelling.
    const std::string lower = text::lowercase(text::to_valid_utf8(fs::path_to_utf8(n)));
    if (std::find(seen.begin(), seen.end(), lower) != seen.end()) continue;
    seen.push_back(lower);
    out.push_back(std::move(n));
  }
  return out;
}

std::vector<HistorySource> discover_history(const discover::ScanOptions& /*options*/) { return {}; }
void add_history_items(ReviewList& /*list*/, std::vector<HistorySource> /*sources*/, bool /*ticked*/) {}
std::vector<std::string> take_extension_notes() { return {}; }

std::filesystem::path extensions_work_folder() {
  // The process id gives each running process its own folder.
  return pending_folder() / fmt::format("extensions-{}", platform::current_pid());
}

}  // namespace carrivo::cli::backup::stand_in
