/*
 * Walks a project folder for files that match a fixed table of agent file patterns and returns
 * their sorted relative paths, total size and notes. One Walk record is shared by the whole
 * recursion, so the caps on files and bytes hold across folders and the first one reached ends the
 * search. The same table also serves matching on plain strings, which gives the label of a path
 * without touching the disk; the summary is built from those labels.
 */
#include "core/discover/agent_files.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/discover/config_groups.hpp"
#include "core/paths/stored_path.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace carrivo::discover {

namespace fs = platform::fs;

namespace {

struct AgentPattern {
  std::string_view pattern;
  std::string_view label;
};

constexpr AgentPattern kPatterns[] = {
    {"CLAUDE.md", "CLAUDE.md"},
    {"CLAUDE.local.md", "CLAUDE.local.md"},
    {"AGENTS.md", "AGENTS.md"},
    {"GEMINI.md", "GEMINI.md"},
    {".claude/**", ".claude/"},
    {".codex/**", ".codex/"},
    {".cursor/rules/**", ".cursor/rules/"},
    {".cursorrules", ".cursorrules"},
    {".windsurfrules", ".windsurfrules"},
    {".github/copilot-instructions.md", ".github/copilot-instructions.md"},
    {".aider.conf.yml", ".aider.conf.yml"},
};

// Compared without regard to ASCII letter case, and by whole name only.
constexpr std::string_view kSkipped[] = {"node_modules", ".git",  "target",      "dist",  "build",
                                         ".next",        ".venv", "venv",        "__pycache__", ".cache"};

// Non-matching folders are entered at most this many levels below the root.
constexpr int kMaxDepth = 3;

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::iequals_ascii(s.substr(0, prefix.size()), prefix);
}

// Whether `anchored` is the folder a pattern names, or a folder on the way to it.
bool is_pattern_head(std::string_view anchored) {
  for (const auto& p : kPatterns) {
    std::string_view d = p.pattern;
    if (d.ends_with("/**")) d.remove_suffix(3);
    if (text::iequals_ascii(anchored, d)) return true;
    if (d.size() > anchored.size() && starts_with_ci(d, anchored) && d[anchored.size()] == '/') return true;
  }
  return false;
}

// The state one search shares between its levels. Once stopped is set, each level of the recursion
// returns at its next check, and later calls to stop add no second note.
struct Walk {
  std::vector<std::string> found;
  std::vector<std::string> notes;
  std::uint64_t bytes = 0;
  bool stopped = false;

  void stop(std::string note) {
    if (stopped) return;
    stopped = true;
    notes.push_back(std::move(note));
  }
};

std::string join_rel(std::string_view prefix, std::string_view name) {
  return prefix.empty() ? std::string(name) : fmt::format("{}/{}", prefix, name);
}

// Adds the matches below one folder to w. The prefix is the path from the root and goes into the
// results; the anchor is the path from the folder where a pattern began, and is what the patterns
// are compared with. Without an anchor each name is compared on its own, which is how a pattern
// can match below the root.
void walk(const fs::Path& folder, const std::string& prefix, const std::optional<std::string>& anchor, int depth,
          const pack::FolderListings* kept, Walk& w) {
  if (w.stopped) return;
  std::optional<pack::FolderListings::Listing> listed_here;
  // A kept listing is only borrowed. A fresh one lives in listed_here until the function returns,
  // because the sorted entries point into it.
  const pack::FolderListings::Listing* listing = kept != nullptr ? kept->find(folder) : nullptr;
  if (listing == nullptr) {
    auto listed = fs::list_dir(folder);
    if (!listed) return;
    listed_here = std::move(*listed);
    listing = &*listed_here;
  }
  // A kept listing is shared with the walks after this one: its order is left as it is.
  std::vector<const fs::DirEntry*> entries;
  entries.reserve(listing->size());
  for (const auto& e : *listing) entries.push_back(&e);
  // Sorting before the loop makes the files that fit under the caps independent of the order in
  // which the system lists them.
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
  // Inside an anchored folder only further pattern heads are entered: from ".github" the walk does
  // not go into "workflows".
  const bool may_descend = !anchor && depth != kMaxDepth;
  for (const fs::DirEntry* at : entries) {
    const fs::DirEntry& entry = *at;
    if (w.stopped) return;
    // The listing tells folders, files and links (junctions too) apart: only a file that matches
    // is looked at on its own, for its size and to see that it is still a plain file.
    if (entry.type != fs::EntryType::File && entry.type != fs::EntryType::Folder) continue;
    // The disk is reached by the name as listed; the cleaned-up name serves matching and results.
    const fs::Path path = folder / fs::path_from_utf8(entry.name);
    const std::string name = text::to_valid_utf8(entry.name);
    const std::string rel = join_rel(prefix, name);
    const std::string anchored = anchor ? fmt::format("{}/{}", *anchor, name) : name;
    if (entry.type == fs::EntryType::File) {
      if (!match_agent_pattern(anchored)) continue;
      auto info = fs::symlink_status(path);
      if (!info || info->type != fs::EntryType::File || (info->reparse_tag & fs::kReparseNameSurrogate) != 0)
        continue;
      // Tested after the pattern and before the caps, so only a file that would otherwise be taken
      // gets a note, and it uses up no allowance.
      if (is_secret_file_name(name)) {
        w.notes.push_back(fmt::format("credentials file not backed up: {}", name));
        continue;
      }
      if (w.found.size() >= kAgentFileCap) {
        w.stop(fmt::format("agent files capped at {} files", kAgentFileCap));
        return;
      }
      // A total exactly equal to the cap is still accepted.
      if (w.bytes + info->size > kAgentByteCap) {
        w.stop("agent files capped at 50 MiB");
        return;
      }
      w.bytes += info->size;
      w.found.push_back(rel);
      continue;
    }
    if (!anchor && is_skipped_dir_name(name)) continue;
    // Tested before the depth, so a ".claude" folder inside a/b/c is entered although the depth
    // limit is reached there.
    if (is_pattern_head(anchored)) {
      walk(path, rel, anchored, depth, kept, w);
    } else if (may_descend) {
      walk(path, rel, std::nullopt, depth + 1, kept, w);
    }
  }
}

}  // namespace

AgentFiles find_agent_files(const fs::Path& root, const pack::FolderListings* kept) {
  Walk w;
  walk(root, "", std::nullopt, 0, kept, w);
  // The walk orders names level by level, which differs from the order of whole paths: it visits
  // "a" before "a-b", yet "a-b/CLAUDE.md" sorts before "a/CLAUDE.md" because '-' is below '/'. The
  // removal of duplicates needs this order too.
  std::sort(w.found.begin(), w.found.end());
  w.found.erase(std::unique(w.found.begin(), w.found.end()), w.found.end());
  AgentFiles out;
  out.root = root;
  out.files = std::move(w.found);
  out.notes = std::move(w.notes);
  out.bytes = w.bytes;
  return out;
}

std::string agent_files_summary(const AgentFiles& found) {
  if (found.files.empty()) return "agent files: none";
  std::vector<std::string> labels;
  for (const auto& f : found.files) {
    std::string label = match_agent_path(f).value_or(f);
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(std::move(label));
  }
  // Taken before the list is cut to four, otherwise the ellipsis would not appear.
  const bool more = labels.size() >= 5;
  if (labels.size() > 4) labels.resize(4);
  return fmt::format("agent files: {} ({}{})", found.files.size(), fmt::join(labels, ", "), more ? " ..." : "");
}

std::optional<std::string> match_agent_pattern(std::string_view path) {
  for (const auto& p : kPatterns) {
    if (p.pattern.ends_with("/**")) {
      const std::string_view d = p.pattern.substr(0, p.pattern.size() - 3);
      // The 2 stands for the slash and at least one character after it: ".claude/x" matches,
      // ".claude/" and ".claude" do not.
      if (path.size() >= d.size() + 2 && starts_with_ci(path, d) && path[d.size()] == '/')
        return std::string(p.label);
    } else if (text::iequals_ascii(path, p.pattern)) {
      return std::string(p.label);
    }
  }
  return std::nullopt;
}

// Tries the path with zero to three leading folders taken off, and puts those folders in front of
// the label: "a/b/.claude/x" matches at i = 2 and gives "a/b/.claude/".
std::optional<std::string> match_agent_path(std::string_view path) {
  const std::vector<std::string_view> parts = paths::split_stored_path(path);
  for (auto p : parts)
    if (p.empty()) return std::nullopt;
  if (is_secret_file_name(parts.back())) return std::nullopt;
  const std::size_t last = std::min<std::size_t>(3, parts.size() - 1);
  for (std::size_t i = 0; i <= last; ++i) {
    // As i grows by one each time, every folder taken off has passed this test before the rest is
    // matched.
    if (i > 0 && is_skipped_dir_name(parts[i - 1])) return std::nullopt;
    const std::string rest = fmt::format("{}", fmt::join(parts.begin() + static_cast<std::ptrdiff_t>(i), parts.end(), "/"));
    if (auto label = match_agent_pattern(rest)) {
      if (i == 0) return label;
      return fmt::format("{}/{}", fmt::join(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(i), "/"), *label);
    }
  }
  return std::nullopt;
}

bool is_skipped_dir_name(std::string_view name) {
  for (auto s : kSkipped)
    if (text::iequals_ascii(name, s)) return true;
  return false;
}

}  // namespace carrivo::discover
