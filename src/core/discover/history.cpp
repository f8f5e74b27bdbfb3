#include "core/manifest/item_names.hpp"
#include "core/discover/history.hpp"

#include "core/paths/paths.hpp"

namespace carrivo::discover {

namespace fs = platform::fs;
using manifest::EntryKind;

namespace {

struct Tool {
  std::string_view id;
  std::string_view dot_folder;
  std::string_view sub;
  std::string_view label;
};

constexpr Tool kTools[] = {
    {"claude", ".claude", "projects", "Claude conversation history"},
    {"codex", ".codex", "sessions", "Codex conversation history"},
};

}  // namespace

std::optional<fs::Path> history_folder(std::string_view id) {
  const auto& home = paths::home_dir();
  if (!home) return std::nullopt;
  for (const auto& t : kTools)
    if (t.id == id) return *home / fs::path_from_utf8(t.dot_folder) / fs::path_from_utf8(t.sub);
  return std::nullopt;
}

std::vector<HistorySource> discover_history(const pack::ScanOptions& options) {
  // The whole folder is taken: no skipped names, nothing left out; only the cancel flag is shared.
  pack::ScanOptions walk;
  walk.cancel = options.cancel;
  std::vector<HistorySource> found;
  for (const auto& t : kTools) {
    auto folder = history_folder(t.id);
    if (!folder) continue;
    // A link or junction in place of the folder is not taken: only a real folder is packed.
    auto st = fs::symlink_status(*folder);
    if (!st || !fs::is_real_folder(*st)) continue;
    auto packed = pack::pack_folder(*folder, manifest::history_item(t.id), walk);
    if (!packed) continue;
    packed->kind = "history";
    packed->secret = true;
    std::uint64_t files = 0;
    bool has_link = false;
    for (const auto& e : packed->entries) {
      if (e.t == EntryKind::File) ++files;
      if (e.t == EntryKind::Link) has_link = true;
    }
    if (files == 0 && !has_link) continue;
    HistorySource src;
    src.label = std::string(t.label);
    src.id = std::string(t.id);
    src.bytes = packed->size;
    src.files = files;
    src.item = std::move(*packed);
    found.push_back(std::move(src));
  }
  return found;
}

}  // namespace carrivo::discover
