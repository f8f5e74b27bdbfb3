/*
 * Collects the installed extensions of VS Code and Zed and packs them as text files into one
 * backup item. build_extensions_item drives the work: it captures both lists, writes each
 * non-empty one into a working folder named after the process, and packs the files written. An
 * entry reaches a list after passing a grammar without line breaks, so a list file holds one entry
 * per line. Trouble along the way leads to a result without a source, with any capture notes still
 * in it; a cancelled pack is the one case returned as an error. The working folder is not removed
 * at the end.
 */
#include "core/manifest/item_names.hpp"
#include "core/discover/extensions.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/paths/components.hpp"
#include "core/paths/locations.hpp"
#include "core/runner/run_command.hpp"
#include "core/state/pending.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"
#include "platform/env.hpp"

namespace carrivo::discover {

namespace fs = platform::fs;
using namespace std::chrono_literals;

namespace {

// The list files are written afresh by every backup, so their real times would make every update
// report them as changed. Their time is made from their content instead: an update then compares
// them by content, as it can only compare sizes and times. FNV-1a, folded into 2000..2034, a range
// every file system can store.
std::int64_t content_time(std::string_view body) {
  // The product wraps modulo 2^64, as unsigned arithmetic does. Changing the start value or the
  // factor would give unchanged lists a new time, and the next update would see them as changed.
  std::uint64_t h = 14695981039346656037ull;
  // The unsigned type matters: a byte such as 0xC3 enters as 195 and is not sign-extended over the
  // upper bits of the hash.
  for (const unsigned char c : body) h = (h ^ c) * 1099511628211ull;
  // The remainder is taken while the value is unsigned and is below 2^30, so the cast cannot go
  // negative and the result lies between 946684800 and 2020426623.
  return 946684800 + static_cast<std::int64_t>(h % (1ull << 30));
}

// For VS Code this covers the whole trimmed entry, "@version" included, not just the id.
constexpr std::size_t kMaxEntryBytes = 200;

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// First character a letter or digit, the others letters, digits or one of `more`.
bool simple_name(std::string_view s, std::string_view more) {
  // The empty check must come first: front() and begin() + 1 need at least one character.
  if (s.empty() || !is_ascii_alnum(s.front())) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [&](char c) { return is_ascii_alnum(c) || more.find(c) != std::string_view::npos; });
}

// Entries that differ in case alone compare as equal, and the stable sort leaves them in the order
// they were captured.
void sort_ci(std::vector<std::string>& list) {
  std::stable_sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) { return cmp_ascii_ci(a, b); });
}

// Text ending in a line feed gives no extra empty line: "a\r\nb\n" becomes "a" and "b". A carriage
// return is dropped just before a line feed, so a last line without one keeps it.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

// Each way to fail adds one note and returns the still empty list, so there is at most one note
// and never a partial list beside it.
std::vector<std::string> capture_vscode(std::vector<std::string>& notes) {
  std::vector<std::string> kept;
  auto cli = find_vscode_cli();
  if (!cli) {
    notes.emplace_back("VS Code CLI not found: extension list not captured");
    return kept;
  }
  auto run = runner::run_command(fs::path_to_utf8(*cli), {"--list-extensions", "--show-versions"}, 20s, nullptr);
  if (!run) {
    notes.push_back(fmt::format("VS Code CLI could not be run ({}): extension list not captured", run.error()));
    return kept;
  }
  // The command ran but reported failure; whatever it printed is ignored, since the list may be
  // incomplete.
  if (!run->success) {
    notes.emplace_back("VS Code CLI failed: extension list not captured");
    return kept;
  }
  for (const auto& line : split_lines(run->stdout_text)) {
    const std::string trimmed(text::trim_unicode_space(line));
    if (!parse_vscode_extension_id(trimmed)) continue;
    // Compares the exact text, so another version or another spelling in upper and lower case is a
    // separate entry.
    if (std::find(kept.begin(), kept.end(), trimmed) != kept.end()) continue;
    kept.push_back(trimmed);
  }
  sort_ci(kept);
  return kept;
}

std::vector<std::string> capture_zed() {
  auto local = paths::location_text(paths::Location::LocalAppData);
  // A missing or relative folder gives an empty list without a note, the same as a PC without Zed.
  if (!local || !paths::is_absolute(*local, paths::kNativeStyle)) return {};
  auto names = list_extension_dirs(fs::path_from_utf8(*local) / "Zed" / "extensions" / "installed");
  sort_ci(names);
  return names;
}

}  // namespace

std::vector<std::string> absolute_path_entries(std::string_view path_value) {
  std::vector<std::string> out;
  // A relative entry would be looked up from the current folder, so the command found would depend
  // on where the program was started.
  for (auto& entry : platform::split_search_path(path_value))
    if (!entry.empty() && paths::is_absolute(entry, paths::kNativeStyle)) out.push_back(std::move(entry));
  return out;
}

std::optional<fs::Path> find_vscode_cli() {
  auto path = paths::search_path_text();
  if (!path) return std::nullopt;
  const auto entries = absolute_path_entries(*path);
  // The names form the outer loop, so a code.cmd in the last folder still wins over a
  // code-insiders.cmd in the first.
  for (std::string_view name : {"code.cmd", "code-insiders.cmd"}) {
    for (const auto& entry : entries) {
      fs::Path candidate = fs::path_from_utf8(entry) / fs::path_from_utf8(name);
      auto st = fs::status(candidate);
      if (st && st->type == fs::EntryType::File) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<VscodeExtensionId> parse_vscode_extension_id(std::string_view line) {
  const std::string_view s = text::trim_unicode_space(line);
  if (s.empty() || s.size() > kMaxEntryBytes) return std::nullopt;
  const auto at = s.find('@');
  const std::string_view id = s.substr(0, at);
  // The first dot ends the publisher and later dots belong to the name: "pub-1.my.ext_2" splits
  // into "pub-1" and "my.ext_2".
  const auto dot = id.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  if (!simple_name(id.substr(0, dot), "-") || !simple_name(id.substr(dot + 1), "-._")) return std::nullopt;
  // Tested on the id without its version and in lower case, so "pub.Thing.VSIX" is refused, and so
  // is the same id with "@1" after it.
  if (text::ascii_lowercase(id).ends_with(".vsix")) return std::nullopt;
  VscodeExtensionId out{std::string(id), std::nullopt};
  if (at != std::string_view::npos) {
    const std::string_view version = s.substr(at + 1);
    // all_of accepts an empty range, hence the separate check for "pub.ext@". A second '@' is not
    // among the accepted characters, so "pub.ext@1@2" fails here.
    if (version.empty() || !std::all_of(version.begin(), version.end(), [](char c) {
          return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.';
        }))
      return std::nullopt;
    out.version = std::string(version);
  }
  return out;
}

bool is_valid_zed_extension_name(std::string_view name) {
  return name.size() <= kMaxEntryBytes && simple_name(name, "-._");
}

bool cmp_ascii_ci(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Compared as unsigned, bytes from 0x80 up sort after the ASCII letters whether or not plain
    // char is signed.
    const auto x = static_cast<unsigned char>(text::ascii_lower(a[i]));
    const auto y = static_cast<unsigned char>(text::ascii_lower(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

std::vector<std::string> list_extension_dirs(const fs::Path& folder) {
  std::vector<std::string> names;
  auto listed = fs::list_dir(folder);
  if (!listed) return names;
  for (const auto& entry : *listed) {
    // Looks at the entry itself and not at a link's target. An entry that cannot be examined, for
    // instance because it has just vanished, is skipped.
    auto info = fs::symlink_status(folder / fs::path_from_utf8(entry.name));
    if (!info || !fs::is_real_folder(*info)) continue;
    if (!text::is_valid_utf8(entry.name) || !is_valid_zed_extension_name(entry.name)) continue;
    names.push_back(entry.name);
  }
  return names;
}

ExtensionLists capture_extension_lists() {
  ExtensionLists lists;
  lists.vscode = capture_vscode(lists.notes);
  lists.zed = capture_zed();
  return lists;
}

fs::Path extensions_work_folder() {
  return state::pending_extensions_folder(platform::current_pid());
}

std::expected<ExtensionsItem, pack::PackError> build_extensions_item(const pack::ScanOptions& options) {
  ExtensionLists lists = capture_extension_lists();
  ExtensionsItem out;
  // Copied before the first return, so a result without a source still carries the notes.
  out.notes = lists.notes;
  if (lists.vscode.empty() && lists.zed.empty()) return out;
  // The process number keeps two running backups apart. The folder is cleared first because an
  // earlier call, or an ended process with the same number, may have left files in it.
  const fs::Path folder = extensions_work_folder();
  (void)fs::remove_all(folder);
  if (!fs::create_dirs(folder)) return out;
  std::vector<std::string> written;
  for (const auto& [file, list] : {std::pair{"vscode.txt", &lists.vscode}, std::pair{"zed.txt", &lists.zed}}) {
    if (list->empty()) continue;
    std::string body;
    for (const auto& e : *list) body += e + "\n";
    // A failed write gives up the whole item, even when the other list is already on disk, so a
    // backup does not hold one list and silently lack the other.
    if (!fs::write_file(folder / file, body)) return out;
    (void)fs::set_mtime(folder / file, content_time(body));
    written.emplace_back(file);
  }
  auto packed = pack::pack_files(folder, written, std::string(manifest::kExtensionListsItem), "config", false, options);
  if (!packed) {
    // A cancel must reach the caller to stop the backup; other pack errors just leave the
    // extension lists out.
    if (packed.error().kind() == pack::PackError::Kind::Cancelled) return std::unexpected(packed.error());
    return out;
  }
  packed->warnings.insert(packed->warnings.end(), lists.notes.begin(), lists.notes.end());
  const auto files = static_cast<std::uint64_t>(std::count_if(
      packed->entries.begin(), packed->entries.end(), [](const auto& e) { return e.t == manifest::EntryKind::File; }));
  if (files == 0) return out;
  DiscoveredSource src;
  src.label = "Editor extension lists (VS Code, Zed)";
  src.id = "extensions";
  src.secret = false;
  // The size and the file count are read before the move below, which leaves `packed` without its
  // contents.
  src.bytes = packed->size;
  src.files = files;
  src.item = std::move(*packed);
  out.source = std::move(src);
  return out;
}

}  // namespace carrivo::discover
