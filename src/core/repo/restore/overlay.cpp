/*
 * Puts backed-up files, folders and links over a rebuilt repository, and removes the paths that
 * were deleted in the source. Both entry points treat a path alike: they check it as a repository
 * path, walk its parent folders without passing through links, and only then touch the last
 * component. A problem with one path becomes a warning in the report and the loop goes on; a
 * cancel ends the loop and returns what has been done so far. File content goes through a
 * temporary file and a rename, so a failed copy leaves the old file in place.
 */
#include "core/repo/restore/overlay.hpp"

#include <array>

#include <fmt/format.h>

#include "core/paths/stored_path.hpp"
#include "core/repo/restore/repo_rules.hpp"
#include "core/text/text.hpp"
#include "platform/random.hpp"

namespace carrivo::repo {
namespace {

namespace fs = platform::fs;
using fs::EntryType;
using platform::IoKind;

constexpr std::size_t kWarningLimit = 20;
// Also the distance between two looks at the cancel flag while a file is copied.
constexpr std::size_t kCopyBlock = 1048576;

bool is_reparse(const fs::FileInfo& i) { return i.type == EntryType::Link || i.reparse_tag != 0; }
bool is_plain_folder(const fs::FileInfo& i) { return i.type == EntryType::Folder && i.reparse_tag == 0; }
// A folder whose reparse point does not lead elsewhere (no name-surrogate bit).
bool is_other_reparse_folder(const fs::FileInfo& i) {
  return i.type == EntryType::Folder && i.reparse_tag != 0 && (i.reparse_tag & fs::kReparseNameSurrogate) == 0;
}

std::string_view final_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Adds the path component by component, so that the platform's own separator is used.
fs::Path join_stored(const fs::Path& root, std::string_view stored) {
  fs::Path p = root;
  for (auto c : paths::split_stored_path(stored)) p /= fs::path_from_utf8(c);
  return p;
}

// Six random bytes give 12 hex digits, and the final name is cut to 40, so that a long file name
// does not make the temporary name too long for the file system.
std::string temp_name_for(std::string_view final_name) {
  const std::uint64_t r = platform::thread_random_u64();
  std::array<std::uint8_t, 6> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(r >> (8 * i));
  return fmt::format(".cv-{}.tmp-{}", text::hex_encode(bytes), text::char_prefix(final_name, 40));
}

// A type of its own keeps a cancel apart from an error text: the caller stops at once instead of
// noting a skipped file.
struct CopyCancelled {};

// Writes the staged copy next to the target under a temporary name and moves it over the target.
// An empty optional is success; CopyCancelled ends the overlay.
std::variant<std::monostate, CopyCancelled, std::string> write_file_entry(const fs::Path& staged,
                                                                         const fs::Path& target,
                                                                         std::optional<std::uint32_t> mode,
                                                                         std::optional<bool> diff_exec,
                                                                         const CancelView& cancel) {
  // The status of the link itself is read, not of what it points at, so a link among the staged
  // copies is refused rather than copied from elsewhere.
  auto src_info = fs::symlink_status(staged);
  if (!src_info) return platform::system_text(src_info.error());
  if (src_info->type == EntryType::Folder || is_reparse(*src_info)) return std::string("the staged copy is not a regular file");
  // The flag from the staged diff wins over the recorded mode: false in the diff with a recorded
  // 0755 gives a file without execute bits.
  bool exec = diff_exec.value_or(mode && (*mode & 0111) != 0);
  if (auto t = fs::symlink_status(target)) {
    if (is_plain_folder(*t)) return std::string("a folder is in the way");
    if (is_other_reparse_folder(*t)) return std::string("a folder link is in the way");
    // With no word from the diff and no execute bits recorded, the file being replaced decides: if
    // it is 0755, the new one becomes executable too.
    if (!diff_exec && !exec && t->type == EntryType::File) exec = (t->mode & 0111) != 0;
  }
  // The temporary file lies in the target's own folder, so that the rename stays on one file
  // system.
  const fs::Path temp = target.parent_path() / fs::path_from_utf8(temp_name_for(fs::path_to_utf8(target.filename())));
  auto in = fs::File::open(staged, fs::OpenMode::ReadNoFollow);
  if (!in) return platform::system_text(in.error());
  auto out = fs::File::open(temp, fs::OpenMode::CreateNew);
  if (!out) return platform::system_text(out.error());

  std::vector<std::uint8_t> buffer(kCopyBlock);
  std::variant<std::monostate, CopyCancelled, std::string> outcome;
  for (;;) {
    if (is_cancelled(cancel)) {
      outcome = CopyCancelled{};
      break;
    }
    auto n = in->read(buffer);
    if (!n) {
      outcome = platform::system_text(n.error());
      break;
    }
    if (*n == 0) break;
    if (auto w = out->write_all(std::span<const std::uint8_t>(buffer.data(), *n)); !w) {
      outcome = platform::system_text(w.error());
      break;
    }
  }
  // Closed before the mode change and the rename. A failed close can mean that data was not
  // written, so it counts as a failure, but it does not replace an earlier error.
  if (auto c = out->close(); !c && std::holds_alternative<std::monostate>(outcome))
    outcome = platform::system_text(c.error());
  // A file the source had executable must not come back without its execute bits, or every such
  // file would show as a mode change in the rebuilt repository. Execute goes where read is allowed.
  if (std::holds_alternative<std::monostate>(outcome) && exec) {
    // Shifting the read bits right by two gives the matching execute bits: 0644 becomes 0755 and
    // 0600 becomes 0700. A failure here does not fail the copy.
    if (auto info = fs::symlink_status(temp)) (void)fs::set_mode(temp, info->mode | ((info->mode & 0444) >> 2));
  }
  if (std::holds_alternative<std::monostate>(outcome)) {
    if (auto m = fs::rename_replace(temp, target); !m) outcome = platform::system_text(m.error());
  }
  // After an error or a cancel the temporary file must go; after success the rename has already
  // taken it away.
  if (!std::holds_alternative<std::monostate>(outcome)) (void)fs::remove_file(temp);
  return outcome;
}

}  // namespace

// Counts each skip but limits the texts: 25 skips give 20 warnings and one closing line, 21 in
// all, with skipped at 25.
void note_skipped_file(OverlayReport& report, std::string text) {
  ++report.skipped;
  if (report.warnings.size() < kWarningLimit)
    report.warnings.push_back(std::move(text));
  else if (report.warnings.size() == kWarningLimit)
    report.warnings.emplace_back("further skipped files are not listed");
}

// Checks each component but the last from the root down: for "a/b/c.txt" these are "a" and "a/b",
// and the result is the path of "a/b". Both callers check the stored path first. ParentMissing is
// returned only when `create` is false.
ParentWalk walk_parent_folders(const fs::Path& root, std::string_view stored_path, bool create) {
  const auto components = paths::split_stored_path(stored_path);
  fs::Path current = root;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    const std::string_view c = components[i];
    current /= fs::path_from_utf8(c);
    auto info = fs::symlink_status(current);
    if (info) {
      // Tested before the folder case, since a folder with a reparse tag also has the type Folder
      // and could lead out of the destination.
      if (is_reparse(*info)) return ParentRefused{fmt::format("{}: is a link, not written through", c)};
      if (info->type == EntryType::Folder) continue;
      return ParentRefused{fmt::format("{}: is a file where a folder is needed", c)};
    }
    // Only NotFound means that the folder may be created; after another error it is unknown what
    // is there.
    if (info.error().kind != IoKind::NotFound)
      return ParentRefused{fmt::format("cannot inspect {}: {}", c, platform::system_text(info.error()))};
    if (!create) return ParentMissing{};
    if (auto made = fs::create_dir(current); !made)
      return ParentRefused{fmt::format("cannot create folder {}: {}", c, platform::system_text(made.error()))};
  }
  return current;
}

// Refuses targets that are missing or empty, contain a NUL, start at a root or a drive such as
// "C:", or have a ".." component. This is stricter than staying inside: "a/../b" is refused as
// well.
bool is_unsafe_link_target(const std::optional<std::string>& target) {
  if (!target || target->empty()) return true;
  const std::string_view t = *target;
  if (t.find('\0') != std::string_view::npos) return true;
  if (t.front() == '/' || t.front() == '\\') return true;
  if (t.size() > 1 && ((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z')) && t[1] == ':') return true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t sep = t.find_first_of("/\\", start);
    // Whole components are compared, with both slashes as separators on every platform. "a..b"
    // passes, while "a/../b" stops at its second component.
    if (t.substr(start, sep == std::string_view::npos ? sep : sep - start) == "..") return true;
    if (sep == std::string_view::npos) return false;
    start = sep + 1;
  }
}

namespace {

void overlay_folder(const fs::Path& target, const std::string& shown, OverlayReport& report) {
  // A failed status counts as absent here; if the cause was something else, create_dir reports it.
  auto info = fs::symlink_status(target);
  if (info && is_plain_folder(*info)) return;
  if (info) {
    note_skipped_file(report, fmt::format("{}: something else is in the way", shown));
    return;
  }
  if (auto made = fs::create_dir(target); !made)
    note_skipped_file(report, fmt::format("{}: {}", shown, platform::system_text(made.error())));
  else
    ++report.folders_created;
}

// A link whose stored target stays inside the repository, never through a folder or a folder link
// that is in the way. Whether it is made as a folder link depends on what it points at here.
void overlay_link(const manifest::Entry& e, const fs::Path& target, const std::string& shown, OverlayReport& report) {
  // The stored target is checked before anything on disk is touched, so a refused link does not
  // cost the file that stands in its place.
  if (is_unsafe_link_target(e.target)) {
    note_skipped_file(report, fmt::format("{}: link target is unsafe, link not created", shown));
    return;
  }
  if (auto info = fs::symlink_status(target)) {
    if (is_plain_folder(*info)) {
      note_skipped_file(report, fmt::format("{}: a folder is in the way", shown));
      return;
    }
    if (is_other_reparse_folder(*info)) {
      note_skipped_file(report, fmt::format("{}: a folder link is in the way", shown));
      return;
    }
    // The name must be free before a link can be made there, so an existing file or link is
    // removed first.
    if (auto removed = fs::remove_file(target); !removed) {
      note_skipped_file(report, fmt::format("{}: {}", shown, platform::system_text(removed.error())));
      return;
    }
  }
  std::string link_text = *e.target;
  for (char& c : link_text)
    if (c == '/') c = static_cast<char>(fs::Path::preferred_separator);
  // Resolved from the link's own folder, as the system will do it. If the target does not exist,
  // the link is made as a file link.
  const auto pointed = fs::status(target.parent_path() / fs::path_from_utf8(link_text));
  const bool to_folder =
      pointed && pointed->type == EntryType::Folder && (pointed->reparse_tag & fs::kReparseNameSurrogate) == 0;
  if (auto made = fs::create_symlink(link_text, target, to_folder); !made) {
    note_skipped_file(report, fmt::format("symlink {} could not be created (needs Developer Mode or admin): {}", shown,
                                          platform::system_text(made.error())));
    // The warnings stop at their limit, so this list is what still names each link that failed.
    report.links_not_created.push_back(e.p);
  } else {
    ++report.links_created;
  }
}

}  // namespace

OverlayReport overlay_repo_files(const fs::Path& destination, const fs::Path& files_dir,
                                 const std::vector<manifest::Entry>& entries,
                                 const std::unordered_set<std::string>& skipped_entries, const CancelView& cancel,
                                 const std::map<std::string, bool>& diff_exec) {
  OverlayReport report;
  // Links last, so that a link pointing at a folder of the overlay finds it made.
  for (const bool links_pass : {false, true}) {
    for (const auto& e : entries) {
      if ((e.t == manifest::EntryKind::Link) != links_pass) continue;
      // Checked before each entry, so a cancel returns a report of the entries finished up to
      // then.
      if (is_cancelled(cancel)) return report;
      const std::string shown = text::sanitize_for_terminal(e.p);
      if (auto reason = check_repo_relative_path(e.p)) {
        note_skipped_file(report, fmt::format("a path was skipped: {}", *reason));
        continue;
      }
      if (skipped_entries.contains(e.p)) {
        note_skipped_file(report, fmt::format("{}: was not staged", shown));
        continue;
      }
      // With `create` set, ParentMissing cannot come back, so after the refusal check the variant
      // holds the path.
      auto parent = walk_parent_folders(destination, e.p, true);
      if (auto* refused = std::get_if<ParentRefused>(&parent)) {
        note_skipped_file(report, fmt::format("{}: {}", shown, refused->text));
        continue;
      }
      const fs::Path target = std::get<fs::Path>(parent) / fs::path_from_utf8(final_component(e.p));
      switch (e.t) {
        case manifest::EntryKind::Folder:
          overlay_folder(target, shown, report);
          break;
        case manifest::EntryKind::File: {
          const auto recorded = diff_exec.find(e.p);
          // A path that the diff does not name passes nullopt, not false, so that the recorded
          // mode and the existing file can still decide.
          auto outcome = write_file_entry(join_stored(files_dir, e.p), target, e.mode,
                                          recorded == diff_exec.end() ? std::nullopt : std::optional(recorded->second),
                                          cancel);
          // The file cut short is counted neither as written nor as skipped.
          if (std::holds_alternative<CopyCancelled>(outcome)) return report;
          if (auto* err = std::get_if<std::string>(&outcome))
            note_skipped_file(report, fmt::format("{}: {}", shown, *err));
          else
            ++report.files_written;
          break;
        }
        case manifest::EntryKind::Link:
          overlay_link(e, target, shown, report);
          break;
      }
    }
  }
  return report;
}

// Removes files and links but no folders, and does not count a path that is already gone. Warnings
// beyond the limit are dropped without a closing line.
DeletionReport remove_deleted_paths(const fs::Path& destination, const std::vector<std::string>& paths,
                                    const CancelView& cancel) {
  DeletionReport report;
  auto warn = [&](std::string text) {
    if (report.warnings.size() < kWarningLimit) report.warnings.push_back(std::move(text));
  };
  for (const auto& p : paths) {
    if (is_cancelled(cancel)) break;
    if (auto reason = check_repo_relative_path(p)) {
      warn(fmt::format("a deleted path was skipped: {}", *reason));
      continue;
    }
    const std::string shown = text::sanitize_for_terminal(p);
    // Called without `create`, so that a deletion does not leave new empty folders behind.
    auto parent = walk_parent_folders(destination, p, false);
    if (std::holds_alternative<ParentMissing>(parent)) continue;
    if (auto* refused = std::get_if<ParentRefused>(&parent)) {
      warn(fmt::format("{}: {}", shown, refused->text));
      continue;
    }
    const fs::Path target = std::get<fs::Path>(parent) / fs::path_from_utf8(final_component(p));
    auto info = fs::symlink_status(target);
    if (!info) continue;
    // A link to a folder carries the name-surrogate bit and is removed as a link. Plain folders
    // and folders with another reparse tag stay, since they may hold files.
    if (info->type == EntryType::Folder && (info->reparse_tag & fs::kReparseNameSurrogate) == 0) {
      warn(fmt::format("{}: is a folder, not removed", shown));
      continue;
    }
    if (auto removed = fs::remove_file(target); !removed)
      warn(fmt::format("{}: cannot remove: {}", shown, platform::system_text(removed.error())));
    else
      ++report.removed;
  }
  return report;
}

}  // namespace carrivo::repo
