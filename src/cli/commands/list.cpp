/*
 * Prints one of two listings. Without a code it shows this computer's side: remembered folders
 * with their repositories, left-out keys, and the configs, editor extensions and conversation
 * history found now. With a code it derives the keys, asks the server for the backup's details and
 * reads its stored manifest to list the items. Names and paths pass through display_text before
 * they are printed, and neither listing changes the saved state.
 */
#include <algorithm>

#include <fmt/format.h>

#include "cli/commands/commands.hpp"
#include "cli/commands/common.hpp"
#include "cli/output.hpp"
#include "core/client/stored_manifest.hpp"
#include "core/discover/agent_files.hpp"
#include "core/discover/config_groups.hpp"
#include "core/discover/extensions.hpp"
#include "core/discover/history.hpp"
#include "core/pack/scan_options.hpp"
#include "core/git/command.hpp"
#include "core/git/url.hpp"
#include "core/repo/capture/repo_search.hpp"
#include "core/selection/item_keys.hpp"
#include "core/state/state.hpp"
#include "core/text/display.hpp"
#include "core/text/text.hpp"
#include "platform/fs.hpp"

namespace carrivo::cli {

namespace {

namespace fs = platform::fs;
using selection::config_item_key;
using selection::folder_item_key;
using selection::keys_match;
using text::display_text;

bool left_out(const std::vector<std::string>& excluded, std::string_view key) {
  // Goes through keys_match rather than plain equality, so folder and config keys are judged by
  // one shared rule.
  return std::any_of(excluded.begin(), excluded.end(), [&](const std::string& ex) { return keys_match(ex, key); });
}

std::string repo_description(const repo::RepoCandidate& c) {
  // For a repository with an ownership warning, a warning takes the place of the branch and
  // remote.
  if (repo::has_dubious_ownership_warning(c.warnings)) return c.warnings.front();
  // No branch name is shown as "detached". Credentials are stripped from the remote URL so that a
  // password kept in it does not reach the screen.
  return fmt::format("branch {}  {}", c.branch.value_or("detached"),
                     c.remote_url ? git::strip_url_credentials(*c.remote_url) : std::string("no remote"));
}

void print_folder_details(const fs::Path& folder, bool git_available, const pack::ScanOptions& options) {
  print_line("      " + display_text(discover::agent_files_summary(discover::find_agent_files(folder))));
  // Without git the agent files are still summarised, but no repositories are searched for.
  if (!git_available) return;
  const auto found = repo::find_repositories(folder, options);
  for (const auto& c : found.candidates)
    print_line(fmt::format("      repo {}  {}", display_text(c.name), display_text(repo_description(c))));
  for (const auto& w : found.warnings) print_line("      note: " + display_text(w));
}

void print_discovered(const std::vector<std::string>& excluded, const pack::ScanOptions& options) {
  const auto groups = discover::discover_configs_lenient(options);
  const auto extensions = discover::capture_extension_lists();
  // "No configs" needs all three lists to be empty; the history section below is printed
  // independently of it.
  if (groups.empty() && extensions.vscode.empty() && extensions.zed.empty()) {
    print_line("No configs found on this PC.");
  } else {
    print_line("Configs found automatically (backed up unless marked [left out] or you pass --no-configs):");
    for (const auto& g : groups) {
      const std::string key = config_item_key(g.id);
      print_line(fmt::format("  {}  {}  {} files, {}{}{}  key: {}", display_text(g.id), display_text(g.label),
                             g.files, format_mib(g.bytes), g.secret ? "  [SECRET]" : "",
                             left_out(excluded, key) ? "  [left out]" : "", display_text(key)));
    }
    // One editor is enough for this row, so the other may show 0: three VS Code extensions and no
    // Zed ones give "3 VS Code, 0 Zed extensions".
    if (!extensions.vscode.empty() || !extensions.zed.empty()) {
      const std::string key = config_item_key("extensions");
      print_line(fmt::format(
          "  extensions  Editor extension lists (VS Code, Zed)  {} VS Code, {} Zed extensions{}  key: {}",
          extensions.vscode.size(), extensions.zed.size(), left_out(excluded, key) ? "  [left out]" : "",
          display_text(key)));
    }
    print_line("Secret items are marked; their contents are never displayed.");
  }
  const auto history = discover::discover_history(options);
  // With no history found, the heading is left out as well.
  if (history.empty()) return;
  print_line("");
  print_line("Conversation history (off unless you pass --history):");
  for (const auto& h : history) {
    // Each history row is marked secret without a check, unlike the config groups, which carry
    // their own flag.
    print_line(fmt::format("  {}  {}  {} files, {}  [SECRET]  key: history:{}", display_text(h.id),
                           display_text(h.label), h.files, format_mib(h.bytes), display_text(h.id)));
  }
}

bool is_existing_folder(const std::string& folder) {
  // A path that cannot be examined, or that is now a file, counts as missing.
  auto st = fs::status(fs::path_from_utf8(folder));
  return st && st->type == fs::EntryType::Folder;
}

Status list_local() {
  auto st = state::load_state();
  if (!st) return std::unexpected(Error::context("cannot read the local state", st.error()));

  // Asked once here and passed on, rather than again for each folder.
  const bool git_available = git::is_git_available();
  const pack::ScanOptions options = pack::default_scan_options();
  if (st->folders.empty()) {
    print_line("No folders remembered yet. Run `carrivo backup <FOLDER>...`.");
  } else {
    print_line("Remembered folders (pass the key to --exclude to leave one out):");
    for (const auto& folder : st->folders) {
      // The key is built from the remembered path alone, so a missing folder still shows the key
      // that leaves it out.
      const std::string key = folder_item_key(fs::path_from_utf8(folder));
      std::string line = "  " + display_text(key);
      if (left_out(st->excluded, key)) line += "  [left out]";
      const bool exists = is_existing_folder(folder);
      if (!exists) line += "  [missing: forget it with `carrivo backup --forget <folder>`]";
      print_line(line);
      // Details need a folder that can be opened, so a missing one gets just its own line.
      if (exists) print_folder_details(fs::path_from_utf8(folder), git_available, options);
    }
  }
  // The time stamp is checked when state.json is read; the filter only guards a hand-edited file.
  print_line("Last backup: " + (st->last_backup ? display_text(*st->last_backup) : std::string("never")));
  print_line("");
  if (st->excluded.empty()) {
    print_line("Left out: nothing");
  } else {
    print_line(
        "Left out (remembered; `backup --include <key>` ticks one again, `--reset-excluded` clears all):");
    for (const auto& key : st->excluded) print_line("  " + display_text(key));
  }
  print_line("");
  print_discovered(st->excluded, options);
  return {};
}

// A name from the backup as a line of the listing shows it: escaped, and cut to a length that fits
// a screen (a name may be of any length).
constexpr std::size_t kShownNameChars = 200;

std::string shown_name(std::string_view name) {
  // The cut is made before escaping, so it cannot split an escape sequence, though escapes may
  // make the shown text longer than the limit. A name of 250 plain letters shows its first 200 and
  // "...".
  const std::string cut = text::char_prefix(name, kShownNameChars);
  return display_text(cut) + (cut.size() < name.size() ? "..." : "");
}

// Takes the code by value because keys_from_code_text wipes the string it is given.
Status list_backup(std::string code_text, const std::optional<std::string>& url, const state::Settings& settings) {
  auto keys = keys_from_code_text(code_text, "that is not a valid code: ");
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto client = server_client_for(url, settings);
  if (!client) return std::unexpected(std::move(client.error()));
  auto meta = client::get_meta(*client, keys->lookup_id);
  if (!meta) {
    // The lookup comes first so that an unknown code gets this plain message rather than a failure
    // to read the manifest.
    if (meta.error().is_api_status(404)) return std::unexpected(Error::msg("no backup found for this code"));
    return std::unexpected(Error::context("cannot look up the backup", meta.error()));
  }
  // Read before the first line is printed, so a failure here does not leave half a listing on the
  // screen.
  auto manifest = client::read_stored_manifest(*client, *keys);
  if (!manifest) return std::unexpected(Error::from(manifest.error()));

  // This size comes from the server's record, whereas the total at the end adds up the item sizes
  // in the manifest; the two need not agree.
  print_line("Backup size: " + format_mib(meta->size));
  print_line("Created:     " + display_text(meta->created));
  print_line("Updated:     " + display_text(meta->updated));
  print_line("Last used:   " + display_text(meta->last_used));
  print_line(fmt::format("Generation:  {}", meta->gen));
  print_line("");
  print_line("Items:");
  std::uint64_t entries = 0;
  // Item sizes come from the backup: their sum may not fit in 64 bits.
  long double size = 0;
  for (const auto& item : manifest->items) {
    print_line(fmt::format("  {} ({}): {} entries, {}{}, {} warnings", shown_name(item.name),
                           shown_name(item.kind), item.entries.size(), format_mib(item.size),
                           item.secret ? " [SECRET]" : "", item.warnings.size()));
    entries += item.entries.size();
    // A long double gives up exact bytes for range: a huge sum loses precision instead of wrapping
    // round to a small number.
    size += static_cast<long double>(item.size);
  }
  print_line("");
  // Items of 1048576 and 524288 bytes add up to 1572864, shown as 1.5 MiB.
  print_line(fmt::format("Total: {} items, {} entries, {:.1f} MiB", manifest->items.size(), entries,
                         static_cast<double>(size / 1048576.0L)));
  return {};
}

}  // namespace

Status run_list(ListArgs args, const state::Settings& settings) {
  // The URL matters just for this branch; the local listing takes neither it nor the settings.
  if (args.code) return list_backup(std::move(*args.code), args.url, settings);
  return list_local();
}

}  // namespace carrivo::cli
