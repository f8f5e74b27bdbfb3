/*
 * Searches a folder tree for git repositories and asks git about each one it meets.
 * find_repositories walks with its own stack and hands a folder that holds ".git" to
 * inspect_repository. A candidate ends the descent there, while an error becomes a warning and the
 * folder is walked like a plain one. Whatever is unusual about a usable repository travels as
 * warning texts inside its candidate.
 */
#include "core/repo/capture/repo_search.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/cancel/cancel.hpp"
#include "core/git/command.hpp"
#include "core/git/runner.hpp"
#include "core/text/display.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace carrivo::repo {

namespace {

bool has_git_entry(const fs::Path& folder) { return fs::symlink_status(folder / ".git").has_value(); }

std::string display(const fs::Path& p) { return text::to_valid_utf8(fs::path_to_utf8(p)); }

std::expected<std::string, git::GitError> git_in(const fs::Path& folder, std::initializer_list<std::string_view> args) {
  git::GitCommand c = git::safe_git_command(folder);
  for (auto a : args) c.argv.emplace_back(a);
  return git::run_git_short(std::move(c));
}

// The attributes file is only looked through for "filter=lfs"; a larger one is not read.
constexpr std::uint64_t kAttributesMaxBytes = 1048576;

// The folder's ".gitattributes" when it is a regular file of at most kAttributesMaxBytes. A FIFO
// there would block the read, and a link to a device could be endless; git itself does not follow
// a link in that place.
std::optional<std::string> read_attributes(const fs::Path& folder) {
  const fs::Path file = folder / ".gitattributes";
  auto info = fs::symlink_status(file);
  if (!info || info->type != fs::EntryType::File || (info->reparse_tag & fs::kReparseNameSurrogate) != 0 ||
      info->size > kAttributesMaxBytes) {
    return std::nullopt;
  }
  auto f = fs::File::open(file, fs::OpenMode::ReadNoFollow);
  if (!f) return std::nullopt;
  // What was opened may not be what was looked at: the type is asked again of the open file, and
  // the limit holds for what is read.
  auto opened = f->info();
  if (!opened || opened->type != fs::EntryType::File) return std::nullopt;
  std::string out;
  std::uint8_t buf[65536];
  for (;;) {
    auto n = f->read(buf);
    if (!n) return std::nullopt;
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
    // Catches a file that grew after the size check.
    if (out.size() > kAttributesMaxBytes) return std::nullopt;
  }
}

// A successful, non-empty output.
std::optional<std::string> value_of(std::expected<std::string, git::GitError> out) {
  // Failure and empty output count alike, because git also exits with an error for plain absence,
  // such as a config key that is not set.
  if (!out || out->empty()) return std::nullopt;
  return std::move(*out);
}

// Makes links, separators, the verbatim prefix, trailing slashes and letter case irrelevant to a
// comparison: "\\?\C:\Work\App\" becomes "c:/work/app". A path that cannot be resolved is compared
// as written.
std::string comparison_form(const fs::Path& p) {
  auto canonical = fs::canonical(p);
  std::string s = text::to_valid_utf8(fs::path_to_utf8(canonical ? *canonical : p));
  std::replace(s.begin(), s.end(), '\\', '/');
  if (s.starts_with("//?/")) s.erase(0, 4);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return text::lowercase(s);
}

}  // namespace

bool same_folder(const fs::Path& a, const fs::Path& b) { return comparison_form(a) == comparison_form(b); }

// Recognises the warning by its start, so inspect_repository must keep kDubiousOwnershipText at
// the front of it.
bool has_dubious_ownership_warning(const std::vector<std::string>& warnings) {
  return std::any_of(warnings.begin(), warnings.end(),
                     [](const std::string& w) { return w.starts_with(kDubiousOwnershipText); });
}

std::expected<RepoCandidate, git::RepoError> inspect_repository(const fs::Path& folder) {
  auto dot_git = fs::symlink_status(folder / ".git");
  if (!dot_git) return std::unexpected(git::RepoError::not_a_repository());
  RepoCandidate c;
  c.path = folder;
  // True for the small file that git writes in linked worktrees and submodules to point to the
  // real git folder.
  c.git_file = dot_git->type != fs::EntryType::Folder && dot_git->type != fs::EntryType::Link;
  fs::Path named = folder;
  // A trailing separator leaves the last component empty: "/src/app/" is cut to "/src/app" and
  // named "app". A bare root has nothing to cut and is shown whole.
  if (!named.has_filename() && named.has_relative_path()) named = named.parent_path();
  c.name = named.has_filename() ? display(named.filename()) : display(folder);

  auto top = git_in(folder, {"rev-parse", "--show-toplevel"});
  // Not an error, so the search still lists the repository; the candidate carries only its path,
  // name, git_file and this warning.
  if (!top && top.error().kind() == git::GitError::Kind::DubiousOwnership) {
    std::string shown = display(folder);
    std::replace(shown.begin(), shown.end(), '\\', '/');
    c.warnings.push_back(fmt::format("{}: run `git config --global --add safe.directory \"{}\"` and retry",
                                     kDubiousOwnershipText, shown));
    return c;
  }
  // Git climbs to parent folders when the ".git" here is unusable. With an empty ".git" folder in
  // /a/b inside the repository /a it answers /a, and without the comparison /a's facts would be
  // recorded under /a/b.
  if (!top || !same_folder(fs::path_from_utf8(*top), folder)) return std::unexpected(git::RepoError::not_a_repository());

  c.branch = value_of(git_in(folder, {"symbolic-ref", "--short", "-q", "HEAD"}));
  auto head = git_in(folder, {"rev-parse", "HEAD"});
  // In a repository without commits HEAD names a branch but resolves to nothing. The branch, asked
  // for above, tells that case from a HEAD that cannot be read.
  if (!head) {
    c.warnings.push_back(c.branch ? std::string("no commits yet (unborn repository)")
                                  : fmt::format("cannot read HEAD: {}", head.error()));
  } else if (head->empty()) {
    c.warnings.push_back("cannot read HEAD");
  } else {
    c.head = *head;
    if (!c.branch) c.warnings.push_back("detached HEAD");
  }

  c.remote_url = value_of(git_in(folder, {"config", "--get", "remote.origin.url"}));
  // Without an origin URL the first non-blank name that git lists is used: "backup\nfork" gives
  // backup, and remote.backup.url is asked for.
  if (!c.remote_url) {
    auto remotes = git_in(folder, {"remote"});
    if (!remotes) {
      c.warnings.push_back(fmt::format("cannot list remotes: {}", remotes.error()));
    } else {
      std::optional<std::string> name;
      std::string_view rest = *remotes;
      while (!name && !rest.empty()) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        line = text::trim_unicode_space(line);
        if (!line.empty()) name = std::string(line);
      }
      if (!name) {
        c.warnings.push_back("no remote");
      } else {
        git::GitCommand cmd = git::safe_git_command(folder);
        cmd.argv.insert(cmd.argv.end(), {"config", "--get", fmt::format("remote.{}.url", *name)});
        c.remote_url = value_of(git::run_git_short(std::move(cmd)));
        if (!c.remote_url) c.warnings.push_back(fmt::format("remote {} has no URL", text::display_text(*name)));
      }
    }
  }
  if (c.branch) c.upstream = value_of(git_in(folder, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"}));

  auto modules = fs::status(folder / ".gitmodules");
  c.has_submodules = modules && modules->type == fs::EntryType::File;
  const std::optional<std::string> attributes = read_attributes(folder);
  // A plain text search: a commented line counts too, and a file that is not valid UTF-8 counts as
  // not using LFS.
  c.uses_lfs = attributes && text::is_valid_utf8(*attributes) && attributes->find("filter=lfs") != std::string::npos;
  return c;
}

RepoSearchResult find_repositories(const fs::Path& root, const pack::ScanOptions& options,
                                   pack::FolderListings* keep) {
  struct WalkEntry {
    fs::Path path;
    std::size_t depth;
  };
  RepoSearchResult result;
  std::vector<WalkEntry> stack{{root, 0}};
  std::size_t examined = 0;
  bool deeper = false;
  while (!stack.empty()) {
    WalkEntry entry = std::move(stack.back());
    stack.pop_back();
    // Cancellation gives no error and no warning, only the candidates found so far, so a caller
    // that must know has to look at the flag itself.
    if (is_cancelled(options.cancel)) break;
    // Reached only while folders are waiting, so a tree of exactly kSearchFolderLimit folders ends
    // without the warning.
    if (examined >= kSearchFolderLimit) {
      result.warnings.push_back(fmt::format(
          "repository search stopped after {} folders; some repositories may be missing", kSearchFolderLimit));
      break;
    }
    // The listing tells whether ".git" is there, so a folder without it costs no look-up of its
    // own. A name that matches only when case is ignored is asked of the file system, which decides
    // as it would for any path (Windows folds case, POSIX does not).
    auto listing = fs::list_dir(entry.path);
    bool git_here = false;
    if (listing) {
      for (const auto& e : *listing) {
        if (e.name == ".git") {
          git_here = true;
          break;
        }
        if (e.name.size() == 4 && text::ascii_lowercase(e.name) == ".git" && has_git_entry(entry.path)) {
          git_here = true;
          break;
        }
      }
    } else {
      // The look-up can succeed where listing fails. If it does not, the folder is passed over
      // without a warning and its subfolders stay unseen.
      git_here = has_git_entry(entry.path);
    }
    if (git_here) {
      auto candidate = inspect_repository(entry.path);
      if (candidate) {
        result.candidates.push_back(std::move(*candidate));
        ++examined;
        // Only the repository's own folder is kept: its subfolders are not walked, so repositories
        // nested in it are not reported.
        if (keep != nullptr && listing) keep->keep(entry.path, std::move(*listing));
        continue;
      }
      result.warnings.push_back(fmt::format("{}: {}", display(entry.path), candidate.error().message()));
    }
    if (listing) {
      for (const auto& e : *listing) {
        // Links and junctions to folders are listed as links and never entered.
        if (e.type != fs::EntryType::Folder) continue;
        const fs::Path sub = entry.path / fs::path_from_utf8(e.name);
        // A folder with a skipped name is still walked when it holds ".git", so a repository that
        // shares such a name is found.
        if (!options.skip_names.empty() && text::is_valid_utf8(e.name) &&
            std::find(options.skip_names.begin(), options.skip_names.end(), e.name) != options.skip_names.end() &&
            !has_git_entry(sub)) {
          continue;
        }
        // The root has depth 0, so folders at depth kSearchDepthLimit are still examined and only
        // their subfolders are dropped. One warning covers them all, whether or not repositories
        // lie there.
        if (entry.depth >= kSearchDepthLimit) {
          deeper = true;
          continue;
        }
        stack.push_back({sub, entry.depth + 1});
      }
      // Must follow the loop, which reads the entries moved away here.
      if (keep != nullptr) keep->keep(entry.path, std::move(*listing));
    }
    ++examined;
  }
  if (deeper) {
    result.warnings.push_back(fmt::format(
        "repository search does not go deeper than {} levels; deeper repositories may be missing", kSearchDepthLimit));
  }
  // The stack takes the last pushed folder first, so candidates arrive in an order that hangs on
  // the listings; sorting by path removes that dependence.
  std::stable_sort(result.candidates.begin(), result.candidates.end(),
                   [](const RepoCandidate& a, const RepoCandidate& b) { return a.path.compare(b.path) < 0; });
  return result;
}

}  // namespace carrivo::repo
