#include "core/selection/review_list.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/discover/agent_files.hpp"
#include "core/discover/config_groups.hpp"
#include "core/discover/extensions.hpp"
#include "core/paths/paths.hpp"
#include "core/selection/archive_names.hpp"
#include "core/selection/item_keys.hpp"
#include "core/text/display.hpp"
#include "core/text/utf8.hpp"

namespace carrivo::selection {

namespace fs = platform::fs;
using manifest::EntryKind;

namespace {

std::uint64_t file_count(const pack::PackedItem& item) {
  return static_cast<std::uint64_t>(
      std::count_if(item.entries.begin(), item.entries.end(), [](const auto& e) { return e.t == EntryKind::File; }));
}

std::string last_name(const fs::Path& folder) {
  const fs::Path name = folder.filename();
  if (name.empty()) return "folder";
  return text::to_valid_utf8(fs::path_to_utf8(name));
}

ReviewItem config_row(discover::DiscoveredSource src, bool secret) {
  ReviewItem row;
  row.key = config_item_key(src.id);
  row.label = std::move(src.label);
  row.warnings = src.item.warnings;
  row.size = src.bytes;
  row.files = src.files;
  row.secret = secret;
  row.ticked = true;
  row.kind = ItemKind::Config;
  row.item = std::move(src.item);
  return row;
}

bool inside(const std::vector<std::string>& path, const std::vector<std::string>& folder) {
  return paths::lowercase_within(path, folder);
}

std::vector<std::string> components(const fs::Path& p) {
  return paths::lowercase_components(paths::lexical_normalize(p));
}

}  // namespace

std::expected<ReviewList, pack::PackError> build_review_list(const std::vector<fs::Path>& folders, bool configs,
                                                             const ScanOptions& options) {
  ReviewList rows;
  std::vector<std::string> top_names;
  const std::vector<fs::Path> chosen = normalize_folders(folders);
  for (const auto& folder : chosen) {
    const std::string name = unique_archive_name(top_names, last_name(folder));
    ScanOptions folder_options;
    folder_options.skip_names = options.skip_names;
    folder_options.cancel = options.cancel;
    auto packed = pack::pack_folder(folder, name, folder_options);
    if (!packed) return std::unexpected(scan_error_note(packed.error(), folder));
    ReviewItem row;
    row.key = folder_item_key(folder);
    row.label = name;
    row.warnings = packed->warnings;
    row.notes = {discover::agent_files_summary(discover::find_agent_files(folder))};
    row.nested_repos = folder_options.left_out;
    row.size = packed->size;
    row.files = file_count(*packed);
    row.secret = packed->secret;
    row.ticked = true;
    row.kind = ItemKind::Folder;
    row.item = std::move(*packed);
    rows.push_back(std::move(row));
  }
  if (configs) {
    auto found = discover::discover_configs(options);
    if (!found) return std::unexpected(found.error());
    for (auto& src : *found) {
      const bool secret = src.secret || src.item.secret;
      rows.push_back(config_row(std::move(src), secret));
    }
    auto extensions = discover::build_extensions_item(options);
    if (!extensions) return std::unexpected(extensions.error());
    if (*extensions) rows.push_back(config_row(std::move(**extensions), false));
  }
  return rows;
}

void add_history_items(ReviewList& list, std::vector<discover::HistorySource> sources, bool ticked) {
  for (auto& src : sources) {
    ReviewItem row;
    row.key = "history:" + src.id;
    row.label = std::move(src.label);
    row.warnings = src.item.warnings;
    row.size = src.bytes;
    row.files = src.files;
    row.secret = true;
    row.ticked = ticked;
    row.kind = ItemKind::History;
    row.item = std::move(src.item);
    list.push_back(std::move(row));
  }
}

std::vector<pack::PackedItem> into_ticked_sources(ReviewList list) {
  std::vector<pack::PackedItem> items;
  for (auto& row : list) {
    if (!row.ticked) continue;
    items.push_back(std::move(row.item));
    for (auto& extra : row.extra_items) items.push_back(std::move(extra));
  }
  return items;
}

bool items_overlap(const ReviewItem& a, const ReviewItem& b) {
  const bool a_folder = a.kind == ItemKind::Folder;
  const bool b_folder = b.kind == ItemKind::Folder;
  if (a_folder && b_folder) {
    const auto ca = components(a.item.source);
    const auto cb = components(b.item.source);
    return inside(ca, cb) || inside(cb, ca);
  }
  if (!a_folder && !b_folder) return false;
  const ReviewItem& f = a_folder ? a : b;
  const ReviewItem& x = a_folder ? b : a;
  const auto folder = components(f.item.source);
  const auto x_source = components(x.item.source);
  if (x.kind == ItemKind::Repo) {
    for (const auto& nested : f.nested_repos)
      if (inside(x_source, components(nested))) return false;
  }
  for (const auto& e : x.item.entries) {
    const auto p = components(x.item.source / fs::path_from_utf8(e.p));
    if (inside(p, folder)) return true;
    if (e.t != EntryKind::File && inside(folder, p)) return true;
  }
  return false;
}

pack::PackError scan_error_note(const pack::PackError& error, const fs::Path& folder) {
  if (error.kind() == pack::PackError::Kind::Cancelled) return error;
  return pack::PackError::io(platform::IoError::other(fmt::format(
      "cannot scan folder {}: {}", text::display_text(text::to_valid_utf8(fs::path_to_utf8(folder))),
      error.message())));
}

}  // namespace carrivo::selection
