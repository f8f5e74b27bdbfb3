// The backup command: start-up sweeps, the working folder and Ctrl-C handler, then one of four
// roads (forget, new backup, resume, update), and the clean-up at the end of every road.
#include <fmt/format.h>

#include "cli/backup/guards.hpp"
#include "core/repo/capture/capture_folders.hpp"
#include "cli/backup/review.hpp"
#include "cli/backup/update.hpp"
#include "cli/backup/upload.hpp"
#include "cli/commands/commands.hpp"
#include "cli/commands/common.hpp"
#include "core/backup/sweeps.hpp"
#include "core/client/stored_manifest.hpp"
#include "cli/run_state/interrupts.hpp"
#include "cli/run_state/run_state.hpp"
#include "core/code/code.hpp"
#include "core/discover/extensions.hpp"
#include "core/selection/item_keys.hpp"
#include "core/kdf/kdf.hpp"
#include "core/paths/paths.hpp"
#include "core/secret/secret.hpp"
#include "core/state/pending.hpp"
#include "core/state/resume.hpp"
#include "core/text/display.hpp"
#include "core/text/utf8.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"

namespace carrivo::cli {

namespace {

namespace fs = platform::fs;
using backup::Path;

constexpr std::string_view kLockTakenOver = "the lock for this code was taken over by another run; stopping";

void out(std::string_view text) { platform::console::write_stdout(text); }

Result<state::State> load_state_or_error() {
  auto st = state::load_state();
  if (!st) return std::unexpected(Error::context("cannot read the local state", st.error()));
  return std::move(*st);
}

std::string folder_key_of(std::string_view text) {
  return "folder:" + text::to_valid_utf8(fs::path_to_utf8(paths::normalize_path(fs::path_from_utf8(text))));
}

Status forget_road(const BackupArgs& args) {
  const bool alone = args.exclude.empty() && args.include.empty() && args.folders.empty() && !args.code &&
                     !args.url && !args.yes && !args.force && !args.no_configs && !args.history &&
                     !args.reset_excluded;
  if (!alone) return std::unexpected(Error::msg("combine --forget only with nothing else"));
  auto st = load_state_or_error();
  if (!st) return std::unexpected(std::move(st.error()));
  for (const auto& value : args.forget) {
    const std::string key = folder_key_of(value);
    const std::size_t before = st->folders.size();
    std::erase_if(st->folders, [&](const std::string& f) { return selection::keys_match(folder_key_of(f), key); });
    const std::string shown = text::display_text(value);
    out(st->folders.size() == before ? fmt::format("Folder {} was not in the remembered list.\n", shown)
                                     : fmt::format("Forgot folder {}\n", shown));
  }
  if (auto saved = state::save_state(*st); !saved) {
    return std::unexpected(Error::context("cannot save the local state", saved.error()));
  }
  return {};
}

Path pending_blob_path(const kdf::Keys& keys) { return state::pending_backup_file(keys.lookup_id); }

// The reviewed items packed into the registered pending file, within the size limit. `guard` owns
// the file from before it is created.
Result<backup::PackOutcome> pack_pending(std::vector<pack::PackedItem> items, const kdf::Keys& keys, const Path& blob,
                                         backup::PendingBlobGuard& guard) {
  if (auto made = fs::create_dirs(state::pending_folder()); !made) {
    return std::unexpected(Error::context("cannot create the pending folder", made.error()));
  }
  guard = backup::register_pending_blob(blob);
  auto packed = backup::pack_and_encrypt(std::move(items), keys, blob);
  if (!packed) return packed;
  if (auto limit = backup::check_size_limit(packed->blob_size); !limit) return std::unexpected(std::move(limit.error()));
  return packed;
}

Status new_backup_road(const BackupArgs& args, const state::Settings& settings) {
  auto st = load_state_or_error();
  if (!st) return std::unexpected(std::move(st.error()));
  auto folders = backup::resolve_backup_folders(args.folders, st->folders);
  if (!folders) return std::unexpected(std::move(folders.error()));
  const std::vector<std::string> remembered = st->excluded;
  st = state::State{};

  auto client = server_client_for(args.url, settings);
  if (!client) return std::unexpected(std::move(client.error()));
  code::Code code = code::generate_code();
  const std::string shown_code = code::format_code(code);
  auto keys = kdf::derive_keys(code);
  code::drop_code(code);
  if (!keys) return std::unexpected(Error::context("key derivation failed", keys.error()));

  out(fmt::format("Your code: {}\n", shown_code));
  out("This code is the only thing needed to restore this backup. It cannot be recovered.\n");
  out("Write it down now, before anything else.\n");
  out("\n");

  auto lock = backup::acquire_backup_lock(keys->lookup_id);
  if (!lock) return std::unexpected(std::move(lock.error()));

  auto review = backup::review_items(args, *folders, remembered, settings, backup::console_review_io());
  if (!review) return std::unexpected(std::move(review.error()));
  if (!review->has_value()) {
    out("Nothing was uploaded. The code above was not used.\n");
    return {};
  }
  const Path blob = pending_blob_path(*keys);
  backup::PendingBlobGuard guard;
  auto packed = pack_pending(std::move((*review)->items), *keys, blob, guard);
  if (!packed) return std::unexpected(std::move(packed.error()));

  auto done = backup::upload_with_recovery(*client, *keys, state::ResumeKind::Create, blob, packed->blob_size,
                                           shown_code);
  if (!done) return std::unexpected(std::move(done.error()));
  (void)fs::remove_file(blob);
  guard.release();

  if (auto rec = backup::record_backup_in_state(folders->folders, (*review)->excluded); !rec) return rec;
  out("\n");
  out("Backup complete.\n");
  out(fmt::format("Your code: {}\n", shown_code));
  out(fmt::format("Size: {}\n", format_mib(packed->blob_size)));
  backup::print_pack_summary(*packed);
  return {};
}

Status resume_road(const BackupArgs& args, const client::ServerClient& client, const kdf::Keys& keys,
                   const state::ResumeRecord& record, const std::string& shown_code) {
  out(fmt::format("Resuming upload: {} of {} parts already sent\n", record.parts.size(),
                  (record.size + 8388607) / 8388608));
  if (!args.folders.empty()) out("(The folders you gave are ignored while resuming.)\n");
  backup::PendingBlobGuard guard = backup::register_pending_blob(record.blob_path);
  auto done = backup::upload_with_recovery(client, keys, record.kind, record.blob_path, record.size, shown_code);
  if (!done) return std::unexpected(std::move(done.error()));
  if (record.kind == state::ResumeKind::Update) {
    if (auto v = backup::verify_upload(client, keys.lookup_id, record.blob_path, record.size); !v) return v;
  }
  (void)fs::remove_file(record.blob_path);
  guard.release();
  if (auto rec = backup::record_backup_in_state(std::nullopt, std::nullopt); !rec) return rec;
  out("\n");
  out("Backup complete.\n");
  out(fmt::format("Your code: {}\n", shown_code));
  out(fmt::format("Size: {} (generation {})\n", format_mib(done->size), done->gen));
  return {};
}

Status update_road(const BackupArgs& args, const state::Settings& settings, const client::ServerClient& client,
                   const kdf::Keys& keys, state::State st, const std::string& shown_code) {
  if (auto meta = client::get_meta(client, keys.lookup_id); !meta) {
    if (meta.error().is_api_status(404)) {
      return std::unexpected(
          Error::msg("no backup with this code and nothing to resume; run without --code to create a new backup"));
    }
    return std::unexpected(Error::context("cannot look up the backup", meta.error()));
  }
  auto folders = backup::resolve_backup_folders(args.folders, st.folders);
  if (!folders) return std::unexpected(std::move(folders.error()));
  const std::vector<std::string> remembered = st.excluded;
  st = state::State{};

  auto review = backup::review_items(args, *folders, remembered, settings, backup::console_review_io());
  if (!review) return std::unexpected(std::move(review.error()));
  if (!review->has_value()) {
    out("Not updated. The stored backup is unchanged.\n");
    return {};
  }
  const Path blob = pending_blob_path(keys);
  backup::PendingBlobGuard guard;
  std::optional<std::string> extension_note = std::move((*review)->extension_note);
  auto packed = pack_pending(std::move((*review)->items), keys, blob, guard);
  if (!packed) return std::unexpected(std::move(packed.error()));

  out("\n");
  out("Reading the stored backup to compare...\n");
  auto stored = read_stored_manifest(client, keys);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!backup::refresh_backup_lock()) return std::unexpected(Error::msg(std::string(kLockTakenOver)));
  auto decision = backup::compare_with_stored(*stored, packed->manifest, args.force, args.yes, std::move(extension_note));
  if (!backup::refresh_backup_lock()) return std::unexpected(Error::msg(std::string(kLockTakenOver)));
  if (!decision) return std::unexpected(std::move(decision.error()));
  if (*decision == backup::UpdateDecision::Unchanged) {
    out("Not updated. The stored backup is unchanged.\n");
    return {};
  }

  auto done = backup::upload_with_recovery(client, keys, state::ResumeKind::Update, blob, packed->blob_size,
                                           shown_code);
  if (!done) return std::unexpected(std::move(done.error()));
  if (auto v = backup::verify_upload(client, keys.lookup_id, blob, packed->blob_size); !v) return v;
  (void)fs::remove_file(blob);
  guard.release();

  if (auto rec = backup::record_backup_in_state(folders->folders, (*review)->excluded); !rec) return rec;
  out("\n");
  out("Backup updated.\n");
  out(fmt::format("Your code: {}\n", shown_code));
  out(fmt::format("Size: {} (generation {})\n", format_mib(done->size), done->gen));
  backup::print_pack_summary(*packed);
  return {};
}

Status code_road(const BackupArgs& args, const state::Settings& settings) {
  std::string typed = *args.code;
  auto parsed = code::parse_code(typed);
  wipe_string(typed);
  if (!parsed) return std::unexpected(Error::msg("that is not a valid code: " + parsed.error().message()));
  const std::string shown_code = code::format_code(*parsed);
  auto keys = kdf::derive_keys(*parsed);
  code::drop_code(*parsed);
  if (!keys) return std::unexpected(Error::context("key derivation failed", keys.error()));

  auto client = server_client_for(args.url, settings);
  if (!client) return std::unexpected(std::move(client.error()));
  auto lock = backup::acquire_backup_lock(keys->lookup_id);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto st = load_state_or_error();
  if (!st) return std::unexpected(std::move(st.error()));

  const state::ResumeRecord* record = state::find_resume_record(*st, keys->lookup_id);
  if (record && !fs::is_missing(record->blob_path)) {
    const state::ResumeRecord copy = *record;
    return resume_road(args, *client, *keys, copy, shown_code);
  }
  return update_road(args, settings, *client, *keys, std::move(*st), shown_code);
}

}  // namespace

Status run_backup(BackupArgs args, const state::Settings& settings) {
  if (auto swept = carrivo::backup::run_startup_sweeps(); !swept) return std::unexpected(Error::from(swept.error()));

  const Path work = discover::extensions_work_folder();
  run_state::cleanup_slots().work_folder.set(work);
  backup::WorkFolderGuard work_guard(work);
  const Path repos = repo::remove_repos_pending_folder();
  (void)run_state::install_backup_interrupt_handler();

  Status result = !args.forget.empty() ? forget_road(args)
                  : !args.code          ? new_backup_road(args, settings)
                                        : code_road(args, settings);
  paths::remove_dir_best_effort(repos);
  return result;
}

}  // namespace carrivo::cli
