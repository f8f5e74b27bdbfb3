#include "core/repo/capture/worktree.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/git/output_text.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace carrivo::repo {

namespace {

fs::Path on_disk(const fs::Path& repo, std::string_view rel) { return repo / fs::path_from_utf8(rel); }

void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

bool is_reparse(const fs::FileInfo& i) { return i.type == fs::EntryType::Link || i.reparse_tag != 0; }

std::string_view parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

// Only names that cannot widen the pattern become an exclude pathspec.
bool plain_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

constexpr std::uint64_t kLargeFileFrom = 1048576;   // 1 MiB is still small
constexpr std::uint64_t kRepoBytesLimit = 524288000;  // 500 MiB
constexpr std::size_t kRepoFilesLimit = 20000;

// Keeps the paths whose entry exists (a dangling link counts).
void drop_missing_paths(std::vector<std::string>& paths, const RepoCandidate& candidate) {
  std::erase_if(paths, [&](const std::string& p) { return !fs::symlink_status(on_disk(candidate.path, p)); });
}

// Which folders of one repository are, or lie below, links; each folder is examined once.
class LinkCache {
 public:
  explicit LinkCache(fs::Path repo) : repo_(std::move(repo)) {}
  bool ancestor_is_link(const std::string& folder);
  bool path_is_below_link(const std::string& path);

 private:
  fs::Path repo_;
  std::map<std::string, bool> answers_;
};

bool LinkCache::ancestor_is_link(const std::string& folder) {
  if (folder.empty()) return false;
  if (auto it = answers_.find(folder); it != answers_.end()) return it->second;
  bool answer = ancestor_is_link(std::string(parent_of(folder)));
  if (!answer) {
    auto info = fs::symlink_status(on_disk(repo_, folder));
    answer = !info || is_reparse(*info);
  }
  answers_[folder] = answer;
  return answer;
}

bool LinkCache::path_is_below_link(const std::string& path) {
  if (ancestor_is_link(std::string(parent_of(path)))) return true;
  const fs::Path p = on_disk(repo_, path);
  auto info = fs::symlink_status(p);
  if (!info || !is_reparse(*info)) return false;
  auto target = fs::status(p);
  return target && target->type == fs::EntryType::Folder;
}

std::size_t drop_paths_below_links(std::vector<std::string>& paths, LinkCache& cache) {
  return std::erase_if(paths, [&](const std::string& p) { return cache.path_is_below_link(p); });
}

}  // namespace

StatusLists parse_status(std::string_view bytes) {
  std::vector<std::string_view> fields;
  while (!bytes.empty()) {
    const std::size_t nul = bytes.find('\0');
    fields.push_back(bytes.substr(0, nul));
    bytes = nul == std::string_view::npos ? std::string_view{} : bytes.substr(nul + 1);
  }
  StatusLists s;
  for (std::size_t i = 0; i < fields.size();) {
    const std::string_view f = fields[i++];
    if (f.size() < 4) continue;
    const char x = f[0], y = f[1];
    const std::string_view path = f.substr(3);
    std::optional<std::string_view> source;
    if ((x == 'R' || x == 'C' || y == 'R' || y == 'C') && i < fields.size()) source = fields[i++];
    if (!text::is_valid_utf8(path)) {
      ++s.unsupported;
      continue;
    }
    if (path.ends_with('/')) {
      ++s.nested;
      continue;
    }
    if (!git::is_safe_git_path(path)) {
      ++s.unsupported;
      continue;
    }
    if (x == '?' && y == '?') {
      s.untracked.emplace_back(path);
      continue;
    }
    if (x == ' ') {
      if (y == 'A') s.intent_to_add.emplace_back(path);
    } else if (x == '!') {
      continue;
    } else {
      s.staged.emplace_back(path);
    }
    if (x == 'U' || y == 'U' || (x == 'A' && y == 'A') || (x == 'D' && y == 'D')) s.conflict = true;
    if (source && text::is_valid_utf8(*source) && git::is_safe_git_path(*source)) {
      s.staged.emplace_back(*source);
      s.deleted.emplace_back(*source);
    }
    if (x == 'D' || y == 'D') s.deleted.emplace_back(path);
    if (x != 'D') s.changed.emplace_back(path);
  }
  return s;
}

bool under_skipped_folder(std::string_view path, const std::vector<std::string>& skip_names) {
  if (skip_names.empty()) return false;
  std::size_t start = 0;
  for (std::size_t slash; (slash = path.find('/', start)) != std::string_view::npos; start = slash + 1) {
    const std::string_view component = path.substr(start, slash - start);
    if (std::find(skip_names.begin(), skip_names.end(), component) != skip_names.end()) return true;
  }
  return false;
}

bool is_secret_looking_name(std::string_view name) {
  const std::string lower = text::ascii_lowercase(name);
  if (lower.starts_with(".env") || lower.starts_with("id_")) return true;
  if (lower.find("secret") != std::string::npos) return true;
  for (std::string_view end : {".pem", ".key", ".p12", ".kdbx"}) {
    if (lower.size() >= end.size() && lower.ends_with(end)) return true;
  }
  return false;
}

namespace {

// Status and its messages. Without --ignore-submodules git would run a status inside each
// populated submodule, and with it the submodule's own filters, which the capture never sees.
std::expected<StatusLists, git::RepoError> read_status(CaptureWork& work) {
  const fs::Path& repo = work.candidate.path;
  auto status = git::git_capture_bytes(work.ctx, {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--ignore-submodules=all"});
  if (!status) return std::unexpected(std::move(status).error());
  StatusLists s = parse_status(*status);
  if (s.unsupported > 0) {
    work.file_warnings.push_back(fmt::format("{} paths with unsupported names were not captured", s.unsupported));
  }
  if (s.nested > 0) {
    work.notes.push_back(fmt::format("{} nested repositories or submodule folders inside are not captured", s.nested));
  }
  if (s.conflict) work.notes.push_back("a merge conflict is in progress: files are captured as they are");
  for (auto* list : {&s.changed, &s.untracked, &s.staged, &s.intent_to_add}) sort_unique(*list);
  // A tracked file whose place a folder took (holding untracked files) is still deleted: the restore
  // must take the checked-out file away again, or it stands where that folder's files go.
  std::erase_if(s.deleted, [&](const std::string& p) {
    auto info = fs::symlink_status(on_disk(repo, p));
    return info.has_value() && !fs::is_real_folder(*info);
  });
  sort_unique(s.deleted);
  drop_missing_paths(s.changed, work.candidate);
  work.meta.staged = s.staged;
  work.meta.deleted = s.deleted;
  work.meta.intent_to_add = s.intent_to_add;
  return s;
}

// Ignored and untracked files, without what lies in dependency and build folders.
std::expected<void, git::RepoError> list_ignored_and_untracked(CaptureWork& work, std::vector<std::string>& untracked,
                                                               const std::vector<std::string>& skip_names) {
  std::vector<std::string> args = {"ls-files", "--others", "--ignored", "--exclude-standard", "-z", "--", "."};
  for (const auto& name : skip_names) {
    if (plain_name(name)) args.push_back(fmt::format(":(exclude,glob)**/{}/**", name));
  }
  std::uint64_t skipped_folder_files = 0;
  auto ignored = git::git_capture_bytes(work.ctx, args);
  if (!ignored && ignored.error().kind() == git::RepoError::Kind::OutputTooLarge) {
    work.notes.push_back("the list of ignored files is too large: ignored files were NOT captured");
  } else if (!ignored) {
    return std::unexpected(std::move(ignored).error());
  } else {
    git::NulList list = git::split_nul_list(*ignored);
    if (list.skipped > 0) {
      work.file_warnings.push_back(
          fmt::format("{} ignored files with unsupported names were not captured", list.skipped));
    }
    for (auto& p : list.texts) {
      if (!git::is_safe_git_path(p)) continue;
      if (under_skipped_folder(p, skip_names)) {
        ++skipped_folder_files;
      } else {
        work.lists[kIgnoredList].push_back(std::move(p));
      }
    }
  }
  for (auto& p : untracked) {
    if (under_skipped_folder(p, skip_names)) {
      ++skipped_folder_files;
    } else {
      work.lists[kUntrackedList].push_back(std::move(p));
    }
  }
  if (skipped_folder_files > 0) {
    work.notes.push_back(fmt::format(
        "{} ignored or untracked files in dependency or build folders (node_modules, target, ...) were not captured",
        skipped_folder_files));
  }
  return {};
}

// Agent files: untracked ones, and tracked ones with changes (`changed` is sorted).
std::expected<void, git::RepoError> list_agent_files(CaptureWork& work, const std::vector<std::string>& changed,
                                                     const std::vector<std::string>& agent_files) {
  if (agent_files.empty()) return {};
  auto tracked_out = git::git_capture_bytes(work.ctx, {"ls-files", "-z"});
  if (!tracked_out) return std::unexpected(std::move(tracked_out).error());
  git::NulList tracked_list = git::split_nul_list(*tracked_out);
  const std::unordered_set<std::string> tracked(tracked_list.texts.begin(), tracked_list.texts.end());
  for (const auto& p : agent_files) {
    if (!git::is_safe_git_path(p)) continue;
    if (!tracked.contains(p) || std::binary_search(changed.begin(), changed.end(), p)) {
      work.lists[kAgentList].push_back(p);
    }
  }
  return {};
}

}  // namespace

std::expected<void, git::RepoError> capture_working_tree_lists(CaptureWork& work,
                                                               const std::vector<std::string>& skip_names,
                                                               const std::vector<std::string>& agent_files) {
  auto s = read_status(work);
  if (!s) return std::unexpected(std::move(s).error());
  if (auto listed = list_ignored_and_untracked(work, s->untracked, skip_names); !listed) return listed;
  if (auto agents = list_agent_files(work, s->changed, agent_files); !agents) return agents;
  work.lists[kChangedList] = std::move(s->changed);

  // Nothing below a link to a folder: it would take files from outside the repository.
  LinkCache cache(work.candidate.path);
  std::size_t below_links = 0;
  for (auto& list : work.lists) below_links += drop_paths_below_links(list, cache);
  if (below_links > 0) {
    work.file_warnings.push_back(fmt::format("{} paths below or equal to links to folders were not captured", below_links));
  }
  return {};
}

WorkingTreeSelection select_working_tree_files(CaptureWork& work) {
  struct FileCandidate {
    std::string path;
    std::uint64_t size;
    std::uint8_t cls;
    std::uint8_t list;
  };
  std::vector<FileCandidate> candidates;
  std::unordered_set<std::string> seen;
  std::uint64_t over_cap = 0;
  for (std::uint8_t l = 0; l < 4; ++l) {
    for (const auto& p : work.lists[l]) {
      if (!seen.insert(p).second) continue;
      auto info = fs::symlink_status(on_disk(work.candidate.path, p));
      if (!info) continue;
      if (fs::is_real_folder(*info) && info->type != fs::EntryType::Link) continue;
      const bool link = info->type == fs::EntryType::Link || (info->reparse_tag & fs::kReparseNameSurrogate) != 0;
      const std::uint64_t size = link ? 0 : info->size;
      if (size > kFileCap) {
        ++over_cap;
        continue;
      }
      const std::uint8_t cls = l == kAgentList ? 0 : size <= kLargeFileFrom ? 1 : 2;
      candidates.push_back({p, size, cls, l});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const FileCandidate& a, const FileCandidate& b) {
    return std::pair(a.cls, a.list) < std::pair(b.cls, b.list);
  });
  WorkingTreeSelection sel;
  std::uint64_t total = 0, not_captured = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const FileCandidate& c = candidates[i];
    if (sel.taken.size() >= kRepoFilesLimit) {
      not_captured += candidates.size() - i;
      break;
    }
    if (total + c.size > kRepoBytesLimit) {
      ++not_captured;
      continue;
    }
    sel.taken.push_back(c.path);
    total += c.size;
    if (c.list == kChangedList || c.list == kUntrackedList) {
      ++sel.changed_files;
    } else {
      ++sel.ignored_files;
    }
    if (c.list != kChangedList) {
      sel.secret = true;
      const std::size_t slash = c.path.rfind('/');
      if (is_secret_looking_name(slash == std::string::npos ? c.path : c.path.substr(slash + 1))) {
        work.meta.files_secret_hint = true;
      }
    }
  }
  if (over_cap > 0) work.file_warnings.push_back(fmt::format("{} files over 50 MiB were not captured", over_cap));
  if (not_captured > 0) {
    std::string text =
        fmt::format("{} files not captured (limit of 500 MiB or {} files per repository)", not_captured, kRepoFilesLimit);
    work.file_warnings.push_back(text);
    work.notes.push_back(std::move(text));
  }
  if (sel.taken.empty()) work.file_warnings.clear();
  return sel;
}

}  // namespace carrivo::repo
