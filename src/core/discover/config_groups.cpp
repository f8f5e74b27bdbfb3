/*
 * Finds the settings of known tools under the user's folders and packs each group that is present
 * into a DiscoveredSource. One table drives everything: it gives a group's base folder, its file
 * patterns and whether credentials are filtered. Discovery resolves the base, packs it, then
 * filters the packed entries by name and size and recounts them. The same table answers whether a
 * stored path may belong to a group, so a change to a pattern affects both packing and that check.
 */
#include "core/manifest/item_names.hpp"
#include "core/discover/config_groups.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/paths/locations.hpp"
#include "core/paths/paths.hpp"
#include "core/text/text.hpp"

namespace carrivo::discover {

namespace fs = platform::fs;
using manifest::EntryKind;

namespace {

// The folder a group's paths start from. None marks a group without a folder, which build_group
// therefore passes over.
enum class Base { Home, Appdata, None };

// One row of the table. Without patterns the whole base folder is packed; with them, only what
// they name.
struct Group {
  std::string_view id;
  std::string_view label;
  Base base;
  std::vector<std::string_view> below;  // names joined onto the base folder
  std::optional<std::vector<std::string_view>> patterns;
  bool secret;
  bool credentials_filtered;
};

// Built once, on the first call, and not changed afterwards, so pointers to its rows stay valid.
// Its order is also the order of the ids and of the discovered sources.
const std::vector<Group>& groups() {
  static const std::vector<Group> table = {
      {"claude", "Claude Code settings, skills and agents", Base::Home, {".claude"},
       std::vector<std::string_view>{"settings.json", "settings.local.json", "CLAUDE.md", "keybindings.json",
                                     "skills/**", "agents/**", "commands/**", "hooks/**"},
       true, true},
      {"codex", "Codex settings, prompts and skills", Base::Home, {".codex"},
       std::vector<std::string_view>{"config.toml", "AGENTS.md", "prompts/**", "skills/**", "agents/**"}, true,
       true},
      {"extensions", "Editor extension lists (VS Code, Zed)", Base::None, {}, std::nullopt, false, false},
      {"git", "Git configuration", Base::Home, {},
       std::vector<std::string_view>{".gitconfig", ".config/git/config", ".config/git/ignore",
                                     ".config/git/attributes"},
       false, false},
      {"shell", "Shell profiles", Base::Home, {},
       std::vector<std::string_view>{"Documents/PowerShell/Microsoft.PowerShell_profile.ps1",
                                     "Documents/PowerShell/profile.ps1",
                                     "Documents/WindowsPowerShell/Microsoft.PowerShell_profile.ps1",
                                     "Documents/WindowsPowerShell/profile.ps1",
                                     ".config/powershell/Microsoft.PowerShell_profile.ps1",
                                     ".config/powershell/profile.ps1",
                                     ".bashrc",
                                     ".bash_profile",
                                     ".bash_aliases",
                                     ".profile",
                                     ".zshrc",
                                     ".zprofile",
                                     ".zshenv",
                                     ".config/fish/config.fish"},
       false, false},
      {"ssh", "SSH keys and config", Base::Home, {".ssh"}, std::nullopt, true, false},
      {"vscode", "VS Code settings, keybindings and snippets", Base::Appdata, {"Code", "User"},
       std::vector<std::string_view>{"settings.json", "keybindings.json", "snippets/**"}, false, false},
      {"zed", "Zed settings, keymap, snippets and themes", Base::Appdata, {"Zed"},
       std::vector<std::string_view>{"settings.json", "keymap.json", "snippets/**", "themes/**"}, false, false},
  };
  return table;
}

const Group* find_group(std::string_view id) {
  for (const auto& g : groups())
    if (g.id == id) return &g;
  return nullptr;
}

std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_existing_folder(const fs::Path& p) {
  auto st = fs::status(p);
  return st && st->type == fs::EntryType::Folder;
}

// Leaves out the patterns below ".config/" when the caller says that folder is not available. A
// group without patterns gives an empty list.
std::vector<std::string> patterns_of(const Group& g, bool with_config_dir) {
  std::vector<std::string> out;
  if (!g.patterns) return out;
  for (auto p : *g.patterns)
    if (with_config_dir || !p.starts_with(".config/")) out.emplace_back(p);
  return out;
}

// Also allows the folders that lead to a pattern: ".config/git/config" allows ".config" and
// ".config/git", but neither ".config/gi" nor ".config/git/other". The comparison is exact, so the
// caller folds letter case on both sides first.
bool pattern_allows(std::string_view path, std::string_view pattern) {
  auto folder_above = [&](std::string_view target) {
    return target.size() > path.size() && target.starts_with(path) && target[path.size()] == '/';
  };
  if (pattern.ends_with("/**")) {
    const std::string_view d = pattern.substr(0, pattern.size() - 3);
    if (path == d) return true;
    if (path.size() > d.size() && path.starts_with(d) && path[d.size()] == '/') return true;
    return folder_above(d);
  }
  return path == pattern || folder_above(pattern);
}

// Packs one group; nothing when it is absent or cannot be packed (Cancelled goes to the caller).
std::expected<std::optional<DiscoveredSource>, pack::PackError> build_group(const Group& g,
                                                                            const pack::ScanOptions& options) {
  auto base = config_group_base(g.id);
  // A missing folder is the ordinary case of a tool that is not installed, not an error.
  if (!base || !is_existing_folder(*base)) return std::nullopt;
  // The packing needs a real folder: a base that is a link or junction is left out.
  if (auto own = fs::symlink_status(*base); !own || !fs::is_real_folder(*own)) return std::nullopt;
  const std::string name = manifest::config_item(g.id);
  // The patterns can be dereferenced here because the same row was just seen to have some.
  std::expected<pack::PackedItem, pack::PackError> packed =
      g.patterns ? pack::pack_files(*base, *config_group_patterns(g.id), name, "config", g.secret, options)
                 : pack::pack_folder(*base, name, options);
  if (!packed) {
    // Cancelling must end the whole discovery, whereas another failure costs only this group.
    if (packed.error().kind() == pack::PackError::Kind::Cancelled) return std::unexpected(packed.error());
    return std::nullopt;
  }
  pack::PackedItem item = std::move(*packed);
  // Set for both ways of packing, so a group packed as a whole folder carries the same kind and
  // secret mark as one packed by patterns.
  item.kind = "config";
  item.secret = g.secret;

  std::vector<manifest::Entry> kept;
  // The totals are counted anew, since the entries dropped below must not be part of them.
  std::uint64_t size = 0;
  std::uint64_t files = 0;
  bool has_link = false;
  for (auto& e : item.entries) {
    const std::string_view leaf = last_component(e.p);
    // Folders are exempt: one named "tokens" stays, and the files in it are judged by their own
    // names.
    if (g.credentials_filtered && e.t != EntryKind::Folder && is_secret_file_name(leaf)) {
      item.warnings.push_back(fmt::format("credentials file not backed up: {}", leaf));
      continue;
    }
    // A file of exactly the limit is kept, and an entry without a size counts as 0.
    if (e.t == EntryKind::File && e.size.value_or(0) > kConfigFileLimit) {
      item.warnings.push_back(fmt::format("file too large (over 20 MiB), skipped: {}", e.p));
      continue;
    }
    if (e.t == EntryKind::File) {
      size += e.size.value_or(0);
      ++files;
    }
    if (e.t == EntryKind::Link) has_link = true;
    // The move comes last because leaf is a view into e.p and the warnings above still read both.
    kept.push_back(std::move(e));
  }
  item.entries = std::move(kept);
  if (g.credentials_filtered) {
    // No pattern takes these; the warning tells the user that they stay behind.
    for (std::string_view leftover : {".credentials.json", "auth.json"}) {
      if (fs::symlink_status(*base / fs::path_from_utf8(leftover)))
        item.warnings.push_back(fmt::format("credentials file not backed up: {}", leftover));
    }
  }
  // The leftover check can repeat a warning from the loop. Sorting brings equal ones together,
  // which the removal of duplicates needs.
  std::sort(item.warnings.begin(), item.warnings.end());
  item.warnings.erase(std::unique(item.warnings.begin(), item.warnings.end()), item.warnings.end());
  item.size = size;
  // Folders alone are not worth a source, but a link counts as content even when no file is left.
  if (files == 0 && !has_link) return std::nullopt;

  DiscoveredSource src;
  src.label = std::string(g.label);
  src.id = std::string(g.id);
  src.secret = g.secret;
  src.bytes = size;
  src.files = files;
  src.item = std::move(item);
  return src;
}

}  // namespace

const std::vector<std::string_view>& config_group_ids() {
  static const std::vector<std::string_view> ids = [] {
    std::vector<std::string_view> v;
    for (const auto& g : groups()) v.push_back(g.id);
    return v;
  }();
  return ids;
}

std::optional<std::string_view> config_group_label(std::string_view id) {
  if (const Group* g = find_group(id)) return g->label;
  return std::nullopt;
}

// Appends each group as soon as it is packed and stops at the first error, which build_group gives
// only for Cancelled. What was appended before that stays in found, and discover_configs_lenient
// relies on it.
std::expected<void, pack::PackError> discover_config_groups(const pack::ScanOptions& options,
                                                            std::vector<DiscoveredSource>& found) {
  for (const auto& g : groups()) {
    auto built = build_group(g, options);
    if (!built) return std::unexpected(built.error());
    // Two layers: the outer one tells failure from success, the inner one whether the group had
    // anything to pack.
    if (*built) found.push_back(std::move(**built));
  }
  return {};
}

// All or nothing: when cancelled, the groups already packed are dropped and only the error is
// returned.
std::expected<std::vector<DiscoveredSource>, pack::PackError> discover_configs(const pack::ScanOptions& options) {
  std::vector<DiscoveredSource> found;
  if (auto r = discover_config_groups(options, found); !r) return std::unexpected(r.error());
  return found;
}

// When cancelled, returns the groups packed up to then instead of the error.
std::vector<DiscoveredSource> discover_configs_lenient(const pack::ScanOptions& options) {
  std::vector<DiscoveredSource> found;
  (void)discover_config_groups(options, found);
  return found;
}

// Only works out the path, without looking whether it exists: "vscode" gives the AppData folder
// followed by Code and User. An unknown id, a group without a folder and a base that cannot be
// found all give nothing.
std::optional<fs::Path> config_group_base(std::string_view id) {
  const Group* g = find_group(id);
  if (!g || g->base == Base::None) return std::nullopt;
  std::optional<fs::Path> base = g->base == Base::Home ? paths::home_dir() : paths::location_dir(paths::Location::AppData);
  if (!base) return std::nullopt;
  fs::Path p = *base;
  for (auto name : g->below) p /= fs::path_from_utf8(name);
  return p;
}

// Nothing means that the group is unknown or has no patterns, which is not the same as an empty
// list.
std::optional<std::vector<std::string>> config_group_patterns(std::string_view id) {
  const Group* g = find_group(id);
  if (!g || !g->patterns) return std::nullopt;
  return patterns_of(*g, paths::home_dir().has_value());
}

// Decides by the stored path alone, without reading the disk. The two groups without patterns are
// answered first, because the pattern lookup below would refuse them.
bool config_path_allowed(std::string_view id, std::string_view stored_path) {
  if (id == "extensions") return stored_path == "vscode.txt" || stored_path == "zed.txt";
  if (id == "ssh") return true;
  const Group* g = find_group(id);
  auto patterns = config_group_patterns(id);
  if (!g || !patterns) return false;
  // Puts back the ".config/" patterns that are left out when no home folder is found, so the
  // answer for a stored path does not depend on this machine. Patterns listed twice do not change
  // the result.
  if (id == "git" || id == "shell") {
    const auto all = patterns_of(*g, true);
    patterns->insert(patterns->end(), all.begin(), all.end());
  }
  if (g->credentials_filtered && is_secret_file_name(last_component(stored_path))) return false;
  const std::string path = text::ascii_lowercase(stored_path);
  for (const auto& p : *patterns)
    if (pattern_allows(path, text::ascii_lowercase(p))) return true;
  return false;
}

// The first two words count anywhere in the name, so "tokenizer.md" is caught as well; "auth.json"
// must be the whole name. ASCII letter case does not matter.
bool is_secret_file_name(std::string_view name) {
  const std::string lower = text::ascii_lowercase(name);
  return lower.find("credential") != std::string::npos || lower.find("token") != std::string::npos ||
         lower == "auth.json";
}

}  // namespace carrivo::discover
