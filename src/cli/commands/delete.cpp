/*
 * Deletes a stored backup after a typed confirmation, together with what a local upload for the
 * same code left behind. run_delete derives the keys, looks up the backup, asks, deletes on the
 * server and then calls discard_pending_upload. When the lookup finds nothing, missing_backup
 * takes over and offers to remove an unfinished local upload instead.
 */
#include <fmt/format.h>

#include "cli/commands/commands.hpp"
#include "cli/commands/common.hpp"
#include "cli/commands/delete.hpp"
#include "cli/output.hpp"
#include "cli/prompt.hpp"
#include "core/state/pending.hpp"
#include "core/state/resume.hpp"
#include "core/state/state.hpp"
#include "core/text/display.hpp"
#include "platform/fs.hpp"

namespace carrivo::cli {

namespace {

constexpr std::string_view kNoSuchBackup = "no such backup (already deleted or wrong code)";

Status no_such_backup() { return std::unexpected(Error::msg(std::string(kNoSuchBackup))); }

// The server has nothing under the code: tell whether an unfinished local upload is left and offer
// to remove it. Always ends with the missing-backup error.
Status missing_backup(const std::string& lookup_id, bool yes) {
  auto st = state::load_state();
  // A state that cannot be read is treated like one without a record: there is nothing to offer.
  if (!st) return no_such_backup();
  if (!state::find_resume_record(*st, lookup_id)) return no_such_backup();
  print_line("There is an unfinished local upload for this code (not on the server yet).");
  if (!yes) {
    auto answer = prompt_line("Remove that unfinished upload and its data? [y/N] ");
    if (!answer) return std::unexpected(std::move(answer.error()));
    // End of input gives an answer without a value and counts as no, so the upload is kept.
    const bool remove = answer->has_value() && is_yes(YesQuestion::RemoveUnfinishedUpload, **answer);
    if (!remove) {
      print_line("Kept the unfinished local upload.");
      return no_such_backup();
    }
  }
  discard_pending_upload(lookup_id);
  print_line("Removed the unfinished local upload.");
  return no_such_backup();
}

}  // namespace

void discard_pending_upload(std::string_view lookup_id) {
  // If the state cannot be loaded, this part is skipped and the pending file named after the id is
  // still removed.
  if (auto st = state::load_state()) {
    if (const auto* record = state::find_resume_record(*st, lookup_id)) {
      // Only the record's own blob: the path is whatever the state file says.
      (void)state::remove_pending_blob(record->blob_path);
      // Dropped after its blob path has been used, since the record is what names the file.
      state::remove_resume_record(*st, lookup_id);
      (void)state::save_state(*st);
    }
  }
  (void)platform::fs::remove_file(state::pending_backup_file(lookup_id));
}

Status run_delete(DeleteArgs args, const state::Settings& settings) {
  auto keys = keys_from_code_text(args.code, "that is not a valid code: ");
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto client = server_client_for(args.url, settings);
  if (!client) return std::unexpected(std::move(client.error()));

  auto meta = client::get_meta(*client, keys->lookup_id);
  if (!meta) {
    // Only a 404 means that the backup is absent; other errors leave local data alone.
    if (meta.error().is_api_status(404)) return missing_backup(keys->lookup_id, args.yes);
    return std::unexpected(Error::context("cannot look up the backup", meta.error()));
  }
  print_line("Backup size: " + format_mib(meta->size));
  print_line("Last used:   " + text::display_text(meta->last_used));

  if (!args.yes) {
    auto answer =
        prompt_line("Delete this backup permanently? This cannot be undone. Type DELETE to confirm: ");
    if (!answer) return std::unexpected(std::move(answer.error()));
    // The word must match exactly: "delete", "y" or end of input cancels, and cancelling counts as
    // success.
    if (!answer->has_value() || **answer != "DELETE") {
      print_line("Cancelled. Nothing was deleted.");
      return {};
    }
  }

  auto deleted = client::delete_backup(*client, *keys);
  if (!deleted) {
    const auto& e = deleted.error();
    // The backup may vanish between the lookup and this call. That is reported as not found but
    // ends in success, with the local leftovers removed; after another failure they stay.
    if (!e.is_api_status(404) && !e.is_api_code("not_found"))
      return std::unexpected(Error::context("delete failed", e));
    discard_pending_upload(keys->lookup_id);
    print_line("Backup not found: it may already be deleted (or the code is wrong).");
    return {};
  }
  discard_pending_upload(keys->lookup_id);
  print_line("Deleted.");
  return {};
}

}  // namespace carrivo::cli
