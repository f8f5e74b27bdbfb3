// The lists of installed VS Code and Zed extensions: asked of the VS Code command line and read
// from Zed's installed-extension folders, checked against strict grammars, and stored as one
// backup item "configs/extensions" with the files "vscode.txt" and "zed.txt". Problems with the
// command line never stop a backup: they become notes.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/discover/config_groups.hpp"
#include "core/pack/scan_options.hpp"
#include "core/pack/pack_error.hpp"
#include "platform/fs.hpp"

namespace carrivo::discover {

using pack::ScanOptions;

struct ExtensionLists {
  std::vector<std::string> vscode;  // "publisher.name" with an optional "@version", unique, sorted
  std::vector<std::string> zed;     // folder names, sorted
  std::vector<std::string> notes;   // at most one, about the VS Code command line
};

struct VscodeExtensionId {
  std::string id;
  std::optional<std::string> version;
};

// The first "code.cmd" on the search path, else the first "code-insiders.cmd".
std::optional<platform::fs::Path> find_vscode_cli();
// The absolute entries of a search-path value (";"-separated, quotes around an entry removed).
std::vector<std::string> absolute_path_entries(std::string_view path_value);
std::optional<VscodeExtensionId> parse_vscode_extension_id(std::string_view line);
bool is_valid_zed_extension_name(std::string_view name);
// a before b, comparing bytes with only ASCII letters lowered; the sorts using it are stable.
bool cmp_ascii_ci(std::string_view a, std::string_view b);

// Never fails.
ExtensionLists capture_extension_lists();
// The names in a listing of Zed's installed-extension folder that qualify: real folders (no
// links or junctions) with valid UTF-8 names that pass the grammar.
std::vector<std::string> list_extension_dirs(const platform::fs::Path& folder);

// The extension item (or nothing) with the capture's notes, or Cancelled.
struct ExtensionsItem {
  std::optional<DiscoveredSource> source;
  std::vector<std::string> notes;  // the capture's notes, also among the item's warnings
};
std::expected<ExtensionsItem, pack::PackError> build_extensions_item(const pack::ScanOptions& options);
// "pending/extensions-<pid>" in the configuration folder; not created here.
platform::fs::Path extensions_work_folder();

}  // namespace carrivo::discover
