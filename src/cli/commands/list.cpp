#include <fmt/format.h>

#include "cli/commands/commands.hpp"
#include "cli/commands/common.hpp"
#include "cli/output.hpp"
#include "core/client/stored_manifest.hpp"
#include "core/selection/item_keys.hpp"
#include "core/state/state.hpp"
#include "core/text/display.hpp"
#include "platform/fs.hpp"

namespace carrivo::cli {

namespace {

namespace fs = platform::fs;
using text::display_text;

bool is_existing_folder(const std::string& folder) {
  auto st = fs::status(fs::path_from_utf8(folder));
  return st && st->type == fs::EntryType::Folder;
}

Status list_local() {
  auto st = state::load_state();
  if (!st) return std::unexpected(Error::context("cannot read the local state", st.error()));

  if (st->folders.empty()) {
    print_line("No folders remembered yet. Run `carrivo backup <FOLDER>...`.");
  } else {
    print_line("Remembered folders (pass the key to --exclude to leave one out):");
    for (const auto& folder : st->folders) {
      const std::string key = selection::folder_item_key(fs::path_from_utf8(folder));
      std::string line = "  " + display_text(key);
      for (const auto& ex : st->excluded) {
        if (selection::keys_match(ex, key)) {
          line += "  [left out]";
          break;
        }
      }
      if (!is_existing_folder(folder))
        line += "  [missing: forget it with `carrivo backup --forget <folder>`]";
      print_line(line);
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
  return {};
}

Status list_backup(std::string code_text, const std::optional<std::string>& url) {
  auto keys = keys_from_code_text(code_text, "that is not a valid code: ");
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto client = server_client_for(url);
  if (!client) return std::unexpected(std::move(client.error()));
  auto meta = client::get_meta(*client, keys->lookup_id);
  if (!meta) {
    if (meta.error().is_api_status(404)) return std::unexpected(Error::msg("no backup found for this code"));
    return std::unexpected(Error::context("cannot look up the backup", meta.error()));
  }
  auto manifest = client::read_stored_manifest(*client, *keys);
  if (!manifest) return std::unexpected(std::move(manifest.error()));

  print_line("Backup size: " + format_mib(meta->size));
  print_line("Created:     " + display_text(meta->created));
  print_line("Updated:     " + display_text(meta->updated));
  print_line("Last used:   " + display_text(meta->last_used));
  print_line(fmt::format("Generation:  {}", meta->gen));
  print_line("");
  print_line("Items:");
  std::uint64_t entries = 0;
  std::uint64_t size = 0;
  for (const auto& item : manifest->items) {
    print_line(fmt::format("  {} ({}): {} entries, {}{}, {} warnings", display_text(item.name),
                           display_text(item.kind), item.entries.size(), format_mib(item.size),
                           item.secret ? " [SECRET]" : "", item.warnings.size()));
    entries += item.entries.size();
    size += item.size;
  }
  print_line("");
  print_line(
      fmt::format("Total: {} items, {} entries, {}", manifest->items.size(), entries, format_mib(size)));
  return {};
}

}  // namespace

Status run_list(ListArgs args) {
  if (args.code) return list_backup(std::move(*args.code), args.url);
  return list_local();
}

}  // namespace carrivo::cli
