/*
 * Builds the review list from the chosen folders, then adds configuration, extension and history
 * rows and later turns the ticked rows into items to pack. Each folder is searched for
 * repositories first; then all folder names are settled, and only then are rows made, because
 * repository names must avoid them. Builder keeps the rows and names of one run. A repository that
 * cannot be captured with git is packed as a plain folder, which may rename one captured earlier.
 */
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
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"
#include "core/cancel/cancel.hpp"
#include "core/git/command.hpp"
#include "core/repo/capture/capture.hpp"
#include "core/repo/capture/capture_folders.hpp"
#include "core/repo/capture/repo_search.hpp"
#include "core/repo/capture/worktree.hpp"
#include "core/selection/repo_labels.hpp"

namespace carrivo::selection {

namespace fs = platform::fs;
using manifest::EntryKind;

namespace {

// Directory and other entries are left out, so the count can be smaller than the number of
// entries.
std::uint64_t file_count(const pack::PackedItem& item) {
  return static_cast<std::uint64_t>(
      std::count_if(item.entries.begin(), item.entries.end(), [](const auto& e) { return e.t == EntryKind::File; }));
}

// A path without a last component, such as a root, is called "folder".
std::string last_name(const fs::Path& folder) {
  const fs::Path name = folder.filename();
  if (name.empty()) return "folder";
  return text::to_valid_utf8(fs::path_to_utf8(name));
}

// The row of a discovered configuration group, extension lists or history source.
template <class Source>
ReviewItem source_row(Source src, std::string key, bool secret, bool ticked, ItemKind kind) {
  ReviewItem row;
  row.key = std::move(key);
  row.label = std::move(src.label);
  // Copied while src.item is still whole; the item itself is moved into the row last and keeps its
  // own warnings.
  row.warnings = src.item.warnings;
  row.size = src.bytes;
  row.files = src.files;
  row.secret = secret;
  row.ticked = ticked;
  row.kind = kind;
  row.item = std::move(src.item);
  return row;
}

ReviewItem config_row(discover::DiscoveredSource src, bool secret) {
  // The key is built before src is moved away in the next statement.
  std::string key = config_item_key(src.id);
  return source_row(std::move(src), std::move(key), secret, true, ItemKind::Config);
}

bool inside(const std::vector<std::string>& path, const std::vector<std::string>& folder) {
  return paths::lowercase_within(path, folder);
}

// Comparing lower-cased components instead of raw text keeps "/workshop" from counting as inside
// "/w".
std::vector<std::string> components(const fs::Path& p) {
  return paths::lowercase_components(paths::lexical_normalize(p));
}

}  // namespace

namespace {

void remove_name(std::vector<std::string>& names, std::string_view name) { std::erase(names, name); }

void remove_name_ci(std::vector<std::string>& names, std::string_view lowered) {
  std::erase_if(names, [&](const std::string& n) { return text::lowercase(n) == lowered; });
}

void drop_git_dir_warning(std::vector<std::string>& warnings) { std::erase(warnings, "skipped directory .git"); }

std::vector<std::string> concat(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// The row takes a packed folder as its item, with the folder's size, file count and secret flag.
void hold_packed(ReviewItem& row, pack::PackedItem packed) {
  // The figures are read before the move, which leaves `packed` unusable.
  row.size = packed.size;
  row.files = file_count(packed);
  row.secret = packed.secret;
  row.item = std::move(packed);
}

struct FolderScan {
  fs::Path folder;
  std::vector<repo::RepoCandidate> candidates;
  std::vector<std::string> warnings;
  bool own_repo = false;
  std::string name;  // empty for a folder that is its own repository
  // The folders the repository search listed, for the folder's own walks after it.
  pack::FolderListings listings;
};

// What is needed to capture a repository a second time under another name. `row` is an index into
// the builder's rows, which are only appended to, so it stays valid.
struct CaptureRecord {
  repo::RepoCandidate candidate;
  std::size_t row = 0;
  std::vector<std::string> agent_files;
};

// The working lists of one run.
class Builder {
 public:
  // The options are held by reference and must outlive the builder.
  Builder(const pack::ScanOptions& options, std::uint64_t full_bundle_limit_kib)
      : options_(options), full_bundle_limit_kib_(full_bundle_limit_kib) {}

  // Packs a chosen folder without the repositories found in it. When git is not available there
  // are no candidates, so repositories below the folder are packed as part of it. scan.name must
  // already be set.
  std::expected<void, pack::PackError> folder_row(FolderScan& scan) {
    pack::ScanOptions folder_options;
    folder_options.skip_names = options_.skip_names;
    folder_options.cancel = options_.cancel;
    for (const auto& c : scan.candidates) folder_options.left_out.push_back(c.path);
    // The agent-file search only reads the kept listings; the pack is the last walk and takes them.
    std::string agent_note = discover::agent_files_summary(discover::find_agent_files(scan.folder, &scan.listings));
    auto packed = pack::pack_folder(scan.folder, scan.name, folder_options, &scan.listings);
    if (!packed) return std::unexpected(scan_error_note(packed.error(), scan.folder));
    ReviewItem row;
    row.key = folder_item_key(scan.folder);
    row.label = scan.name;
    row.warnings = concat(packed->warnings, scan.warnings);
    row.notes = {std::move(agent_note)};
    row.nested_repos = std::move(folder_options.left_out);
    row.kind = ItemKind::Folder;
    hold_packed(row, std::move(*packed));
    rows_.push_back(std::move(row));
    return {};
  }

  // Captures one repository as a row. Only a cancelled run or a fallback folder that cannot be
  // packed ends in an error; other capture failures become a plain-folder row.
  std::expected<void, pack::PackError> repo_row(const FolderScan& scan, const repo::RepoCandidate& candidate) {
    std::string key = repo_item_key(candidate.path);
    // A repository reached through two chosen folders keeps the row it got first.
    for (const auto& row : rows_)
      if (keys_match(row.key, key)) return {};
    // Fallback names sit beside the folder names in the archive, so a repository name has to avoid
    // both.
    const std::string name = unique_repo_name(repo_names_, top_and_fallback(), candidate.name);
    std::vector<std::string> agent = discover::find_agent_files(candidate.path, &scan.listings).files;
    auto captured = capture(candidate, name, agent);
    if (!captured) {
      if (captured.error().kind() == repo::RepoError::Kind::Cancelled) return std::unexpected(pack::PackError::cancelled());
      return fallback_row(scan, candidate, std::move(key), name, captured.error());
    }
    repo::RepoCapture& cap = *captured;
    ReviewItem row;
    row.warnings = cap.repo_item.warnings;
    append(row.warnings, cap.notes);
    if (cap.files_item) append(row.warnings, cap.files_item->warnings);
    append(row.warnings, candidate.warnings);
    if (scan.own_repo) append(row.warnings, scan.warnings);
    // Only equal neighbours are merged, which keeps the order of the warnings.
    row.warnings.erase(std::unique(row.warnings.begin(), row.warnings.end()), row.warnings.end());
    row.key = std::move(key);
    row.label = repo_item_label("repos/" + name, candidate);
    row.notes = {repo_note(cap)};
    row.size = cap.repo_item.size;
    row.files = file_count(cap.repo_item);
    // The row stands for both items, so size and count are sums; the secret flag comes from the
    // working-tree files alone.
    if (cap.files_item) {
      row.size += cap.files_item->size;
      row.files += file_count(*cap.files_item);
      row.secret = cap.files_item->secret;
      row.extra_items.push_back(std::move(*cap.files_item));
    }
    row.kind = ItemKind::Repo;
    row.item = std::move(cap.repo_item);
    // Must come before the push below, while rows_.size() is still the index this row will get.
    records_.push_back({candidate, rows_.size(), std::move(agent)});
    rows_.push_back(std::move(row));
    return {};
  }

  std::vector<std::string>& top_names() { return top_names_; }
  ReviewList take_rows() { return std::move(rows_); }

 private:
  std::vector<std::string> top_and_fallback() const { return concat(top_names_, fallback_names_); }

  std::expected<repo::RepoCapture, repo::RepoError> capture(const repo::RepoCandidate& candidate,
                                                            std::string_view name,
                                                            const std::vector<std::string>& agent) {
    // A repository git refuses for its ownership is not handed to git at all.
    if (dubious_ownership_warning(candidate)) return std::unexpected(repo::RepoError::dubious_ownership());
    return repo::capture_repository(candidate, "repos/" + std::string(name), "repos-files/" + std::string(name),
                                    agent, options_, repo::repos_pending_folder(), full_bundle_limit_kib_);
  }

  // Stores a repository as a plain folder under a top-level name. Say "repos/app" was captured and
  // a second "app" fails: it gives up "app-2" and takes the top-level name "app", so the first is
  // captured again as "repos/app-r".
  std::expected<void, pack::PackError> fallback_row(const FolderScan& scan, const repo::RepoCandidate& candidate,
                                                    std::string key, const std::string& repo_name,
                                                    const repo::RepoError& error) {
    // Nothing is stored under the repository name, so it becomes free again.
    remove_name(repo_names_, repo_name);
    // A merged copy: the new name is appended to it and is kept only through fallback_names_
    // below.
    std::vector<std::string> fresh = top_and_fallback();
    const std::string name = unique_archive_name(fresh, candidate.name);
    fallback_names_.push_back(name);
    const std::string lowered = text::lowercase(name);
    // An earlier repository stored as "repos/<name>" would now share its name with this
    // folder-level item: it is captured again under a new name.
    for (const auto& record : records_) {
      ReviewItem& earlier = rows_[record.row];
      if (!earlier.item.name.starts_with("repos/")) continue;
      const std::string old_name = earlier.item.name.substr(6);
      if (text::lowercase(old_name) != lowered) continue;
      // The old name has to go first, or the row would clash with itself when the new name is
      // chosen.
      remove_name_ci(repo_names_, lowered);
      const std::string renamed = unique_repo_name(repo_names_, top_and_fallback(), old_name);
      auto again = capture(record.candidate, renamed, record.agent_files);
      if (!again) {
        if (again.error().kind() == repo::RepoError::Kind::Cancelled) return std::unexpected(pack::PackError::cancelled());
        // The earlier row stays as it was, so its old name goes back on the list and the unused
        // one comes off.
        remove_name(repo_names_, renamed);
        repo_names_.push_back(old_name);
        continue;
      }
      // The items and the label carry the archive name and are replaced; the key is built from the
      // path and stays.
      earlier.item = std::move(again->repo_item);
      earlier.extra_items.clear();
      if (again->files_item) earlier.extra_items.push_back(std::move(*again->files_item));
      earlier.label = repo_item_label("repos/" + renamed, record.candidate);
    }
    pack::ScanOptions plain = options_;
    plain.skip_names.push_back(".git");
    auto packed = pack::pack_folder(candidate.path, name, plain);
    if (!packed) return std::unexpected(scan_error_note(packed.error(), candidate.path));
    // Leaving out ".git" is intended here, so the warning about it would only mislead.
    drop_git_dir_warning(packed->warnings);
    for (const auto& e : packed->entries) {
      if (e.t != EntryKind::File) continue;
      // Only the last component is tested: "a/b/c" is judged as "c". One hit marks the whole item
      // secret, before hold_packed copies the flag to the row.
      const auto slash = e.p.rfind('/');
      if (repo::is_secret_looking_name(slash == std::string::npos ? e.p : e.p.substr(slash + 1))) {
        packed->secret = true;
        break;
      }
    }
    ReviewItem row;
    row.warnings.emplace_back("git history was not captured (plain folder fallback)");
    // A refusal for ownership is already among the candidate's warnings, appended below, so no
    // second reason is added.
    if (!repo::has_dubious_ownership_warning(candidate.warnings)) {
      row.warnings.push_back(fmt::format("could not capture {} with git: {}; backed up as a plain folder",
                                         candidate.name, error.message()));
    }
    append(row.warnings, packed->warnings);
    append(row.warnings, candidate.warnings);
    if (scan.own_repo) append(row.warnings, scan.warnings);
    row.key = std::move(key);
    row.label = repo_item_label(name, candidate);
    row.kind = ItemKind::Repo;
    hold_packed(row, std::move(*packed));
    rows_.push_back(std::move(row));
    return {};
  }

  const pack::ScanOptions& options_;
  std::uint64_t full_bundle_limit_kib_;
  ReviewList rows_;
  std::vector<std::string> top_names_;
  std::vector<std::string> fallback_names_;
  // Names without the "repos/" prefix, compared with one another and with the top-level names.
  std::vector<std::string> repo_names_;
  std::vector<CaptureRecord> records_;
};

}  // namespace

// Returns the rows in a fixed order: for each folder its own row and then its repositories, after
// them the configuration groups and the extensions. An error ends the whole scan and no partial
// list is returned.
std::expected<ReviewScan, pack::PackError> build_review_list(const std::vector<fs::Path>& folders, bool configs,
                                                             const pack::ScanOptions& options,
                                                             std::uint64_t full_bundle_limit_kib) {
  ReviewScan scan_result;
  const bool git_available = git::is_git_available();
  if (!folders.empty() && !git_available) scan_result.notice = std::string(kGitNotFoundNotice);
  std::vector<FolderScan> scans;
  for (auto& folder : normalize_folders(folders)) {
    FolderScan scan;
    scan.folder = std::move(folder);
    if (git_available) {
      auto found = repo::find_repositories(scan.folder, options, &scan.listings);
      scan.candidates = std::move(found.candidates);
      scan.warnings = std::move(found.warnings);
    }
    // The repository search has no error result, so a cancelled run is noticed here.
    if (is_cancelled(options.cancel)) return std::unexpected(pack::PackError::cancelled());
    scans.push_back(std::move(scan));
  }
  Builder builder(options, full_bundle_limit_kib);
  for (auto& scan : scans) {
    // A folder that is itself the only repository found gets no folder row and no top-level name;
    // its search warnings go to the repository's row.
    scan.own_repo = scan.candidates.size() == 1 && paths::lexical_normalize(scan.candidates[0].path) == paths::lexical_normalize(scan.folder);
    // All folders are named before the first row is made. Otherwise a repository of the first
    // folder could take a name that a later folder needs.
    if (!scan.own_repo) scan.name = unique_archive_name(builder.top_names(), last_name(scan.folder));
  }
  for (auto& scan : scans) {
    if (!scan.own_repo) {
      if (auto r = builder.folder_row(scan); !r) return std::unexpected(r.error());
    }
    for (const auto& candidate : scan.candidates) {
      if (auto r = builder.repo_row(scan, candidate); !r) return std::unexpected(r.error());
    }
    // Dropped only now, because the agent-file search for the repositories above still uses the
    // listings.
    scan.listings = {};
  }
  ReviewList& rows = scan_result.rows;
  rows = builder.take_rows();
  if (configs) {
    auto found = discover::discover_configs(options);
    if (!found) return std::unexpected(found.error());
    for (auto& src : *found) {
      // Either flag marks the row, and both are read before src is moved.
      const bool secret = src.secret || src.item.secret;
      rows.push_back(config_row(std::move(src), secret));
    }
    auto extensions = discover::build_extensions_item(options);
    if (!extensions) return std::unexpected(extensions.error());
    if (extensions->source) rows.push_back(config_row(std::move(*extensions->source), false));
    scan_result.extension_notes = std::move(extensions->notes);
  }
  return scan_result;
}

// History rows are marked secret without exception, so their warnings are counted but never
// listed; the caller decides whether they start ticked.
void add_history_items(ReviewList& list, std::vector<discover::HistorySource> sources, bool ticked) {
  for (auto& src : sources) {
    std::string key = "history:" + src.id;
    list.push_back(source_row(std::move(src), std::move(key), true, ticked, ItemKind::History));
  }
}

std::vector<pack::PackedItem> into_ticked_sources(ReviewList list) {
  std::vector<pack::PackedItem> items;
  for (auto& row : list) {
    if (!row.ticked) continue;
    // A repository's files item follows directly after its record item. The list was taken by
    // value, so its items can be moved out.
    items.push_back(std::move(row.item));
    for (auto& extra : row.extra_items) items.push_back(std::move(extra));
  }
  return items;
}

// Tells whether two rows would store the same files, in either order of arguments. Two folders
// overlap when one contains the other; a folder and another kind are compared entry by entry; two
// rows that are not folders never overlap.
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
  // A repository in or below a folder left out of the packing is not stored twice, although its
  // path lies inside the chosen folder.
  if (x.kind == ItemKind::Repo) {
    for (const auto& nested : f.nested_repos)
      if (inside(x_source, components(nested))) return false;
  }
  for (const auto& e : x.item.entries) {
    const auto p = components(x.item.source / fs::path_from_utf8(e.p));
    if (inside(p, folder)) return true;
    // An entry above the folder overlaps too, unless it is a file, which cannot contain a folder.
    if (e.t != EntryKind::File && inside(folder, p)) return true;
  }
  return false;
}

// Cancellation passes through unchanged so that callers can still tell it from a failure; other
// errors gain the folder's path, made fit for display.
pack::PackError scan_error_note(const pack::PackError& error, const fs::Path& folder) {
  if (error.kind() == pack::PackError::Kind::Cancelled) return error;
  return pack::PackError::io(platform::IoError::other(fmt::format(
      "cannot scan folder {}: {}", text::display_text(text::to_valid_utf8(fs::path_to_utf8(folder))),
      error.message())));
}

}  // namespace carrivo::selection
