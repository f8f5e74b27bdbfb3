/*
 * Compares a stored manifest with a fresh one purely from their entries, without touching the
 * files themselves. Items are matched by exact name and files by path within an item. One
 * UpdateComparison is passed along and filled in steps: the counts per item and their totals, then
 * the size and emptiness checks, then the sorting of stored items that have no fresh counterpart.
 */
#include "core/manifest/item_names.hpp"
#include "core/backup/update_check.hpp"

#include <limits>
#include <map>
#include <optional>
#include <string_view>

namespace carrivo::backup {

namespace {

struct FileFacts {
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> mtime;
  // Two absent values are equal, an absent and a present one are not: a file whose mtime only one
  // manifest records counts as changed.
  bool operator==(const FileFacts&) const = default;
};

// The item's files by path; a path listed twice counts once, with its later values.
std::map<std::string, FileFacts> file_map(const manifest::Item& item) {
  std::map<std::string, FileFacts> files;
  for (const auto& e : item.entries) {
    if (e.t == manifest::EntryKind::File) files[e.p] = FileFacts{e.size, e.mtime};
  }
  return files;
}

// The first item of that name, or nullptr. The pointer leads into `m`, so it is good only while
// that manifest lives and its items stay put.
const manifest::Item* find_item(const manifest::Manifest& m, std::string_view name) {
  for (const auto& item : m.items) {
    if (item.name == name) return &item;
  }
  return nullptr;
}

ItemChanges changes_of(const manifest::Item& item, const manifest::Manifest& stored) {
  ItemChanges c;
  c.name = item.name;
  const auto now = file_map(item);
  const manifest::Item* old_item = find_item(stored, item.name);
  if (!old_item) {
    c.added = now.size();
    return c;
  }
  const auto before = file_map(*old_item);
  for (const auto& [path, facts] : now) {
    const auto it = before.find(path);
    if (it == before.end()) {
      ++c.added;
    } else if (!(it->second == facts)) {
      ++c.changed;
    }
  }
  for (const auto& entry : before) c.removed += now.count(entry.first) == 0;
  return c;
}

// Call it once on an empty comparison: the totals are summed over all of out.items, so both loops
// that fill the list must come first.
void count_changes(UpdateComparison& out, const manifest::Manifest& stored, const manifest::Manifest& fresh) {
  for (const auto& item : fresh.items) out.items.push_back(changes_of(item, stored));
  for (const auto& item : stored.items) {
    if (find_item(fresh, item.name)) continue;
    ItemChanges gone;
    gone.name = item.name;
    gone.removed = file_map(item).size();
    gone.no_longer_included = true;
    out.items.push_back(std::move(gone));
  }
  for (const auto& c : out.items) {
    out.added += c.added;
    out.changed += c.changed;
    out.removed += c.removed;
  }
}

// The stored items the fresh backup lacks: moved ones are noted, the others would be lost. The
// extension list is left out of both: its own note says why it is dropped.
void sort_missing_items(UpdateComparison& out, const manifest::Manifest& stored, const manifest::Manifest& fresh) {
  for (const auto& item : stored.items) {
    if (find_item(fresh, item.name) || item.name == manifest::kExtensionListsItem) continue;
    // Tested before the "repos/" lookup, so a raw copy counts as moved even when no repository
    // item replaces it. Any other name gets the prefix: a stored "app" is looked up as
    // "repos/app".
    if (item.name.starts_with("repos-files/")) {
      out.moved.push_back(MovedItem{MovedItem::Kind::RawCopyGone, item.name, {}});
    } else if (std::string repo = "repos/" + item.name; find_item(fresh, repo)) {
      out.moved.push_back(MovedItem{MovedItem::Kind::NowRepository, item.name, std::move(repo)});
    } else {
      out.refusals.lacking.push_back(item.name);
      out.refusals.lacks_history = out.refusals.lacks_history || item.name.starts_with("history/");
    }
  }
}

}  // namespace

UpdateComparison compare_manifests(const manifest::Manifest& stored, const manifest::Manifest& fresh) {
  UpdateComparison out;
  count_changes(out, stored, fresh);
  out.stored_size = stored.archive_len;
  out.fresh_size = fresh.archive_len;

  std::uint64_t new_files = 0;
  for (const auto& item : fresh.items) {
    for (const auto& e : item.entries) new_files += e.t == manifest::EntryKind::File;
  }
  out.refusals.no_files = new_files == 0;
  // The division guards the product against wrapping. A fresh length above max / 5 is at least a
  // fifth of any 64-bit stored length, so false is the right answer there. With 100 stored, 19
  // gives 95 and sets the flag; 20 gives 100 and does not.
  out.refusals.under_a_fifth = stored.archive_len != 0 &&
                               fresh.archive_len <= std::numeric_limits<std::uint64_t>::max() / 5 &&
                               fresh.archive_len * 5 < stored.archive_len;
  out.drops_extension_list = find_item(stored, manifest::kExtensionListsItem) && !find_item(fresh, manifest::kExtensionListsItem);
  sort_missing_items(out, stored, fresh);
  return out;
}

}  // namespace carrivo::backup
