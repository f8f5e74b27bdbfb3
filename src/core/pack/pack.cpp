/*
 * Turns a folder, or a list of paths below a root, into a PackedItem: sorted entries with type,
 * mode, size and time, and warnings. File contents are not read here. Both pack functions check
 * the root, fill one collector through the walk and the add functions, and pass it to build_item,
 * which sorts it and removes duplicates. The add functions return true only for a folder that was
 * recorded, and callers descend only then. A path that cannot be examined costs a warning or is
 * passed over, while a bad root or a cancel ends the pack with an error.
 */
#include "core/pack/pack.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/paths/paths.hpp"
#include "core/paths/stored_path.hpp"
#include "core/text/utf8.hpp"
#include "core/time/time.hpp"

namespace carrivo::pack {

namespace {

using manifest::Entry;
using manifest::EntryKind;

// Works on a copy, so the caller's error keeps its own message; only the copy's is replaced by the
// system's text.
PackError io_error(const platform::IoError& e) {
  platform::IoError bare = e;
  bare.message = platform::system_text(e);
  return PackError::io(std::move(bare));
}

// The root of a pack must be a folder; a link to a folder is followed, as the user named it.
std::expected<void, PackError> check_root(const fs::Path& root) {
  auto st = fs::status(root);
  if (!st) return std::unexpected(io_error(st.error()));
  if (!fs::is_real_folder(*st))
    return std::unexpected(PackError::not_a_directory(text::to_valid_utf8(fs::path_to_utf8(root))));
  return {};
}

}  // namespace

std::expected<void, PackError> check_cancelled(const ScanOptions& options) {
  if (is_cancelled(options.cancel)) return std::unexpected(PackError::cancelled());
  return {};
}

// False leaves out the folder and everything below it, since the caller then does not descend.
// Left-out repositories are checked before skipped names, so a folder that is both is reported as
// a separate repo item.
bool add_folder_entry(const fs::Path& path, std::string_view rel, std::string_view name,
                      const ScanOptions& options, PackCollector& collector) {
  if (!options.left_out.empty()) {
    // Worked out once for the whole loop, and only when there is a repository to compare with.
    const auto mine = paths::lowercase_components(path);
    for (const fs::Path& repo : options.left_out) {
      if (paths::lowercase_within(mine, paths::lowercase_components(repo))) {
        collector.warnings.push_back(fmt::format("skipped {} (stored as a separate repo item)", rel));
        return false;
      }
    }
  }
  // `name` is the last component alone, so a skipped name applies at any depth, and it must match
  // exactly, case included.
  if (std::find(options.skip_names.begin(), options.skip_names.end(), name) != options.skip_names.end()) {
    collector.warnings.push_back(fmt::format("skipped directory {}", rel));
    return false;
  }
  Entry e;
  e.p = std::string(rel);
  e.t = EntryKind::Folder;
  e.mode = kFolderMode;
  collector.entries.push_back(std::move(e));
  return true;
}

bool add_path_entry(const fs::Path& path, std::string_view rel, std::string_view name,
                    const ScanOptions& options, PackCollector& collector) {
  // The link itself is examined and not its target, so a dangling link is still recorded and a
  // link to a folder is never walked.
  auto st = fs::symlink_status(path);
  if (!st) {
    collector.warnings.push_back(fmt::format("cannot stat {}: {}", rel, platform::system_text(st.error())));
    return false;
  }
  Entry e;
  e.p = std::string(rel);
  switch (st->type) {
    case fs::EntryType::Link: {
      auto target = fs::read_link(path);
      if (!target) {
        collector.warnings.push_back(
            fmt::format("cannot read link {}: {}", rel, platform::system_text(target.error())));
        return false;
      }
      // Targets are stored with forward slashes: "..\lib" becomes "../lib". Invalid bytes are
      // replaced, as the entry must be valid UTF-8.
      std::string t = text::to_valid_utf8(*target);
      std::replace(t.begin(), t.end(), '\\', '/');
      e.t = EntryKind::Link;
      e.target = std::move(t);
      collector.entries.push_back(std::move(e));
      return false;
    }
    case fs::EntryType::Folder:
      return add_folder_entry(path, rel, name, options, collector);
    case fs::EntryType::Other:
      // A FIFO, socket or device has no contents to store, and opening a FIFO would block.
      collector.warnings.push_back(fmt::format("skipped special file {}", rel));
      return false;
    case fs::EntryType::File:
      break;
  }
  e.t = EntryKind::File;
  // The size at the time of the scan. The archive writer measures what it reads against it, so a
  // later change is noticed there.
  e.size = st->size;
  // Without the execute bit a restored script would no longer run, and a repository's files would
  // all show as mode changes.
  e.mode = (st->mode & 0111) != 0 ? kExecFileMode : kFileMode;
  e.mtime = st->mtime;
  collector.entries.push_back(std::move(e));
  return false;
}

// Goes through the tree with its own stack, so deep nesting does not use up the call stack.
// `prefix` is put straight before each name and must be empty or end in "/". The starting folder
// gets no entry here; that is left to the caller. Folders come off the stack last in, first out,
// which does no harm because build_item sorts.
std::expected<void, PackError> walk_directory(const fs::Path& folder, std::string_view prefix,
                                              const ScanOptions& options, PackCollector& collector,
                                              FolderListings* kept) {
  std::vector<std::pair<fs::Path, std::string>> stack;
  stack.emplace_back(folder, std::string(prefix));
  while (!stack.empty()) {
    // The pair is moved out before pop_back destroys it. A reference would not do, as the loop
    // below also adds to the stack.
    auto [dir, pre] = std::move(stack.back());
    stack.pop_back();
    // Checked once per folder, so a listing already begun is finished before a cancel takes
    // effect.
    if (auto c = check_cancelled(options); !c) return c;
    // For messages only: the prefix "src/" is shown as "src", and the empty one as ".".
    std::string_view shown = pre;
    while (!shown.empty() && shown.back() == '/') shown.remove_suffix(1);
    if (shown.empty()) shown = ".";
    auto listing = take_or_list(dir, kept);
    if (!listing) {
      collector.warnings.push_back(
          fmt::format("cannot read directory {}: {}", shown, platform::system_text(listing.error())));
      // The folder's own entry, if it has one, stays; only its contents are missing.
      continue;
    }
    for (const fs::DirEntry& d : *listing) {
      // When such a name belongs to a folder, its whole subtree is left out with this one warning.
      if (!text::is_valid_utf8(d.name)) {
        collector.warnings.push_back(
            fmt::format("skipped non-UTF-8 name in {}: {}", shown, text::to_valid_utf8(d.name)));
        continue;
      }
      std::string rel = pre + d.name;
      fs::Path child = dir / fs::path_from_utf8(d.name);
      // A folder's entry holds nothing a stat would add, and the listing already tells a folder
      // from a link to one: only other entries are looked at one by one.
      const bool walk = d.type == fs::EntryType::Folder ? add_folder_entry(child, rel, d.name, options, collector)
                                                        : add_path_entry(child, rel, d.name, options, collector);
      // The slash makes the path the prefix of the next level: "src" gives "src/" and then
      // "src/a.c".
      if (walk) stack.emplace_back(std::move(child), rel + "/");
    }
  }
  return {};
}

PackedItem build_item(PackCollector collector, fs::Path source, std::string_view name, std::string_view kind,
                      bool secret) {
  PackedItem item;
  item.kind = std::string(kind);
  item.name = std::string(name);
  item.source = std::move(source);
  item.secret = secret;
  auto& entries = collector.entries;
  // Equal paths must be neighbours for the removal below, which keeps the first of each run; the
  // stable sort makes that the entry recorded first. A folder always comes before its contents,
  // because its path is a prefix of theirs.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.p < b.p; });
  entries.erase(
      std::unique(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.p == b.p; }),
      entries.end());
  // The list lives on as the manifest's: without the room its growth left over, which the sort's
  // own buffer already needed at this moment.
  entries.shrink_to_fit();
  // Summed after the removal of duplicates, so a file reached through two listed paths counts
  // once.
  for (const Entry& e : entries)
    if (e.t == EntryKind::File) item.size += e.size.value_or(0);
  auto& warnings = collector.warnings;
  std::sort(warnings.begin(), warnings.end());
  warnings.erase(std::unique(warnings.begin(), warnings.end()), warnings.end());
  item.entries = std::move(entries);
  item.warnings = std::move(warnings);
  return item;
}

// The walk starts with an empty prefix, so entry paths are relative to the folder and the folder
// itself has no entry. On a cancel, what was collected so far is dropped.
std::expected<PackedItem, PackError> pack_folder(const fs::Path& folder, std::string_view name,
                                                 const ScanOptions& options, FolderListings* kept) {
  if (auto r = check_root(folder); !r) return std::unexpected(r.error());
  PackCollector collector;
  if (auto r = walk_directory(folder, "", options, collector, kept); !r) return std::unexpected(r.error());
  return build_item(std::move(collector), folder, name, "folder", false);
}

std::expected<PackedItem, PackError> pack_files(const fs::Path& root, const std::vector<std::string>& paths,
                                                std::string_view name, std::string_view kind, bool secret,
                                                const ScanOptions& options) {
  if (auto r = check_root(root); !r) return std::unexpected(r.error());
  PackCollector collector;
  // Files in the same folder share their parents; this set has each parent recorded, or warned
  // about, once per call.
  std::set<std::string, std::less<>> folders_recorded;
  std::set<std::string, std::less<>> listed_handled;
  for (const std::string& listed : paths) {
    if (auto c = check_cancelled(options); !c) return std::unexpected(c.error());
    std::string_view t = listed;
    const bool recursive = t.ends_with("/**");
    if (recursive) t.remove_suffix(3);
    while (!t.empty() && t.front() == '/') t.remove_prefix(1);
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    if (t.empty()) continue;
    const std::string cleaned(t);
    // Only plain relative paths: a "." or ".." step could leave the root, and an entry path the
    // restore side refuses would make the whole backup unrestorable.
    if (paths::check_stored_path(cleaned)) {
      collector.warnings.push_back(fmt::format("not backed up: {} is not a plain relative path", cleaned));
      continue;
    }
    const auto comps = paths::split_stored_path(cleaned);
    fs::Path full = root;
    for (std::string_view c : comps) full /= fs::path_from_utf8(c);
    auto st = fs::symlink_status(full);
    // A listed path that does not exist is no error and leaves no warning.
    if (!st) continue;
    const bool is_link = st->type == fs::EntryType::Link;
    const bool is_dir = st->type == fs::EntryType::Folder;
    if (recursive && !is_dir && !is_link) continue;

    struct Above {
      fs::Path path;
      std::string rel;
      std::string_view name;
    };
    // Parents are gathered first and recorded only once the whole chain has passed, so a rejected
    // path leaves no stray folder entries behind.
    std::vector<Above> above;
    bool usable = true;
    fs::Path p = root;
    std::string rel;
    // Stops before the last component: for "a/b/c" it looks at "a" and "a/b".
    for (std::size_t i = 0; i + 1 < comps.size(); ++i) {
      p /= fs::path_from_utf8(comps[i]);
      if (!rel.empty()) rel += '/';
      rel.append(comps[i]);
      auto a = fs::symlink_status(p);
      if (!a) {
        usable = false;
        break;
      }
      // The system follows links in the middle of a path, so `full` can exist and still lead
      // through one. Each step is examined for that reason.
      if (a->type == fs::EntryType::Link) {
        collector.warnings.push_back(fmt::format("not backed up: {} is below a symbolic link", cleaned));
        usable = false;
        break;
      }
      if (a->type != fs::EntryType::Folder) {
        usable = false;
        break;
      }
      above.push_back({p, rel, comps[i]});
    }
    if (!usable) continue;
    for (const Above& a : above)
      if (folders_recorded.insert(a.rel).second)
        (void)add_path_entry(a.path, a.rel, a.name, options, collector);
    if (!listed_handled.insert(cleaned).second) continue;
    if (!is_dir || is_link || recursive) {
      const bool walk = add_path_entry(full, cleaned, comps.back(), options, collector);
      if (recursive && walk) {
        // Files and subfolders that cannot be read are already warnings, so an error here means
        // the pack was cancelled.
        if (auto w = walk_directory(full, cleaned + "/", options, collector); !w)
          return std::unexpected(w.error());
      }
    }
  }
  return build_item(std::move(collector), root, name, kind, secret);
}

std::string created_now() { return time::now_timestamp(); }

}  // namespace carrivo::pack
