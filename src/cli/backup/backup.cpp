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
#include "core/backup/blob.hpp"
#include "core/backup/lock.hpp"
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

using carrivo::backup::kLockTakenOver;

void out(std::string_view text) { platform::console::write_stdout(text); }

// A failed read ends the calling road. Going on with an empty state instead would let forget_road
// save it over the remembered folders.
Result<state::State> load_state_or_error() {
  auto st = state::load_state();
  if (!st) return std::unexpected(Error::context("cannot read the local state", st.error()));
  return std::move(*st);
}

// Normalizing the path and replacing invalid UTF-8 brings a typed folder and a remembered one into
// the same form, so both sides of a comparison have to pass through here before
// selection::keys_match sees them.
std::string folder_key_of(std::string_view text) {
  return "folder:" + text::to_valid_utf8(fs::path_to_utf8(paths::normalize_path(fs::path_from_utf8(text))));
}

// Edits the remembered folders in memory, value by value, and saves once at the end. A folder that
// was not remembered is reported and is no error. No code, lock or server takes part.
Status forget_road(const BackupArgs& args) {
  // Covers every other field of BackupArgs. A new option needs its own term here, or it would be
  // accepted beside --forget and ignored.
  const bool alone = args.exclude.empty() && args.include.empty() && args.folders.empty() && !args.code &&
                     !args.url && !args.yes && !args.force && !args.no_configs && !args.history &&
                     !args.reset_excluded;
  if (!alone) return std::unexpected(Error::msg("combine --forget only with nothing else"));
  auto st = load_state_or_error();
  if (!st) return std::unexpected(std::move(st.error()));
  for (const auto& value : args.forget) {
    const std::string key = folder_key_of(value);
    // The size before and after tells whether anything was erased. With the same folder given
    // twice and remembered once, the first pass goes from 1 to 0 and prints "Forgot folder", the
    // second stays at 0 and prints that it was not in the list.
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

// Of the keys, only the lookup id goes into the path, so two runs with one code share it. Both
// callers hold that id's lock before they ask.
Path pending_blob_path(const kdf::Keys& keys) { return state::pending_backup_file(keys.lookup_id); }

// The reviewed items packed into the registered pending file, within the size limit. `guard` owns
// the file from before it is created.
Result<carrivo::backup::PackOutcome> pack_pending(std::vector<pack::PackedItem> items, const kdf::Keys& keys,
                                                  const Path& blob, backup::PendingBlobGuard& guard) {
  if (auto made = fs::create_dirs(state::pending_folder()); !made) {
    return std::unexpected(Error::context("cannot create the pending folder", made.error()));
  }
  // The caller's guard is still empty here, so the assignment releases nothing and the slot just
  // filled by the registration stays filled. Assigning over a guard that holds a path would clear
  // that slot.
  guard = backup::register_pending_blob(blob);
  platform::console::write_stderr("Packing and encrypting...\n");
  auto packed = carrivo::backup::pack_and_encrypt(std::move(items), keys, blob);
  if (!packed) return std::unexpected(Error::from(packed.error()));
  // The size is known only after packing. When it is over the limit the file already exists, and
  // the caller's guard deletes it on the way out.
  if (auto limit = carrivo::backup::check_size_limit(packed->blob_size); !limit) {
    return std::unexpected(Error::from(limit.error()));
  }
  return std::move(*packed);
}

// After an update the stored file must end with what was uploaded.
Status verify_stored_backup(const client::ServerClient& client, const kdf::Keys& keys, const Path& blob,
                            std::uint64_t size) {
  if (auto v = carrivo::backup::verify_upload(client, keys.lookup_id, blob, size); !v) {
    return std::unexpected(Error::from(v.error()));
  }
  out("Verified: the stored backup ends with the data that was uploaded.\n");
  return {};
}

// How a road that uploaded reports the result.
struct RoadEnd {
  std::string_view headline;  // "Backup complete." or "Backup updated."
  std::uint64_t size = 0;
  std::optional<std::uint64_t> generation;
  // Borrowed for the finish_road call, so the pack outcome must outlive it; null on a resume,
  // which packs nothing.
  const carrivo::backup::PackOutcome* packed = nullptr;  // the summary of what this run packed, if it did
};

// The end of every road that uploaded: the pending file goes, the run is recorded in the local
// state, and the result is printed.
Status finish_road(const Path& blob, backup::PendingBlobGuard& guard,
                   const std::optional<std::vector<std::filesystem::path>>& folders,
                   const std::optional<std::vector<std::string>>& excluded, const std::string& shown_code,
                   const RoadEnd& end) {
  (void)fs::remove_file(blob);
  // Once an upload has started the guard keeps its file, which is why the file is removed directly
  // above; the release then empties the slot and the guard.
  guard.release();
  if (auto rec = backup::record_backup_in_state(folders, excluded); !rec) return rec;
  out("\n");
  out(fmt::format("{}\n", end.headline));
  out(fmt::format("Your code: {}\n", shown_code));
  out(end.generation ? fmt::format("Size: {} (generation {})\n", format_mib(end.size), *end.generation)
                     : fmt::format("Size: {}\n", format_mib(end.size)));
  if (end.packed) backup::print_pack_summary(*end.packed);
  return {};
}

// The folders of this run, and the left-out keys remembered from the last one. The state read for
// them is dropped: what is saved at the end is read afresh.
struct RunFolders {
  backup::BackupFolders folders;
  std::vector<std::string> remembered;
};

Result<RunFolders> run_folders(const BackupArgs& args, state::State st) {
  auto folders = backup::resolve_backup_folders(args.folders, st.folders);
  if (!folders) return std::unexpected(std::move(folders.error()));
  // The excluded keys are moved out only now, after the remembered folders have been read from the
  // same state.
  return RunFolders{std::move(*folders), std::move(st.excluded)};
}

struct NewCode {
  std::string shown;
  kdf::Keys keys;
};

// A fresh code and its keys; the code is shown before anything else happens.
Result<NewCode> new_code() {
  code::Code code = code::generate_code();
  std::string shown_code = code::format_code(code);
  // Keys are derived before anything is printed, so a failed derivation never shows the user a
  // code that leads nowhere. The code object is dropped before the result is tested, which covers
  // both outcomes.
  auto keys = kdf::derive_keys(code);
  code::drop_code(code);
  if (!keys) return std::unexpected(Error::context("key derivation failed", keys.error()));
  out(fmt::format("Your code: {}\n", shown_code));
  out("This code is the only thing needed to restore this backup. It cannot be recovered.\n");
  out("Write it down now, before anything else.\n");
  out("\n");
  return NewCode{std::move(shown_code), std::move(*keys)};
}

// State, folders and server client come first because they can fail without a code; only then is
// one made and shown. The lock follows, and it is held through review, packing and upload until
// the function returns.
Status new_backup_road(const BackupArgs& args, const state::Settings& settings) {
  auto st = load_state_or_error();
  if (!st) return std::unexpected(std::move(st.error()));
  auto run = run_folders(args, std::move(*st));
  if (!run) return std::unexpected(std::move(run.error()));
  auto client = server_client_for(args.url, settings);
  if (!client) return std::unexpected(std::move(client.error()));
  auto code = new_code();
  if (!code) return std::unexpected(std::move(code.error()));
  const kdf::Keys& keys = code->keys;
  auto lock = backup::acquire_backup_lock(keys.lookup_id);
  if (!lock) return std::unexpected(std::move(lock.error()));

  auto review = backup::review_items(args, run->folders, run->remembered, settings, backup::console_review_io());
  if (!review) return std::unexpected(std::move(review.error()));
  // Two levels of result: an error ended the road above, while an empty optional means the review
  // finished without a backup to make. That ends the run successfully, before any pending file
  // exists.
  if (!review->has_value()) {
    out("Nothing was uploaded. The code above was not used.\n");
    return {};
  }
  const Path blob = pending_blob_path(keys);
  // Declared after the lock and so destroyed before it: the pending file is dealt with while this
  // run still holds the code.
  backup::PendingBlobGuard guard;
  auto packed = pack_pending(std::move((*review)->items), keys, blob, guard);
  if (!packed) return std::unexpected(std::move(packed.error()));

  auto done = backup::upload_with_recovery(*client, keys, state::ResumeKind::Create, blob, packed->blob_size,
                                           code->shown);
  if (!done) return std::unexpected(std::move(done.error()));
  return finish_road(blob, guard, run->folders.folders, (*review)->excluded, code->shown,
                     RoadEnd{"Backup complete.", packed->blob_size, std::nullopt, &*packed});
}

// File, size and kind all come from the record, so nothing is reviewed or packed again. The
// folders and exclusions are passed on as absent, because this run chose none.
Status resume_road(const BackupArgs& args, const client::ServerClient& client, const kdf::Keys& keys,
                   const state::ResumeRecord& record, const std::string& shown_code) {
  // The division rounds up to whole parts of 8388608 bytes: a size of 16777216 gives 2, one byte
  // more gives 3, and 0 gives 0.
  out(fmt::format("Resuming upload: {} of {} parts already sent\n", record.parts.size(),
                  (record.size + 8388607) / 8388608));
  if (!args.folders.empty()) out("(The folders you gave are ignored while resuming.)\n");
  backup::PendingBlobGuard guard = backup::register_pending_blob(record.blob_path);
  auto done = backup::upload_with_recovery(client, keys, record.kind, record.blob_path, record.size, shown_code);
  if (!done) return std::unexpected(std::move(done.error()));
  if (record.kind == state::ResumeKind::Update) {
    if (auto v = verify_stored_backup(client, keys, record.blob_path, record.size); !v) return v;
  }
  return finish_road(record.blob_path, guard, std::nullopt, std::nullopt, shown_code,
                     RoadEnd{"Backup complete.", done->size, done->gen, nullptr});
}

// The stored backup must exist for an update (without a resume record there is nothing else to do).
Status check_backup_exists(const client::ServerClient& client, const kdf::Keys& keys) {
  auto meta = client::get_meta(client, keys.lookup_id);
  if (meta) return {};
  // Only a 404 means that no backup exists. Other failures, such as a lost connection, keep their
  // cause, so the user is not told to create a new backup.
  if (meta.error().is_api_status(404)) {
    return std::unexpected(
        Error::msg("no backup with this code and nothing to resume; run without --code to create a new backup"));
  }
  return std::unexpected(Error::context("cannot look up the backup", meta.error()));
}

// The fresh backup against the stored one: its changes shown, its refusals, and the replace
// question. The lock is checked on both sides of the question, which may wait long for an answer.
Result<backup::UpdateDecision> compare_with_stored_backup(const BackupArgs& args, const client::ServerClient& client,
                                                          const kdf::Keys& keys, const manifest::Manifest& fresh,
                                                          std::optional<std::string> extension_note) {
  out("\n");
  out("Reading the stored backup to compare...\n");
  auto stored = read_stored_manifest(client, keys);
  if (!stored) return std::unexpected(Error::from(stored.error()));
  if (!backup::refresh_backup_lock()) return std::unexpected(Error::msg(std::string(kLockTakenOver)));
  auto decision = backup::compare_with_stored(*stored, fresh, args.force, args.yes, std::move(extension_note));
  // Checked before the decision is looked at: if the lock was lost while the question waited, that
  // error replaces whatever was answered. The check also renews the lock's time after the wait.
  if (!backup::refresh_backup_lock()) return std::unexpected(Error::msg(std::string(kLockTakenOver)));
  return decision;
}

// Packs before it compares, because the comparison needs the manifest that packing produces. An
// update that is then refused or unchanged has already written a pending file; with no upload
// started, the guard deletes it on return.
Status update_road(const BackupArgs& args, const state::Settings& settings, const client::ServerClient& client,
                   const kdf::Keys& keys, state::State st, const std::string& shown_code) {
  // Asked before the review, so that a code without a backup fails before the user has answered
  // questions about items.
  if (auto exists = check_backup_exists(client, keys); !exists) return exists;
  auto run = run_folders(args, std::move(st));
  if (!run) return std::unexpected(std::move(run.error()));

  auto review = backup::review_items(args, run->folders, run->remembered, settings, backup::console_review_io());
  if (!review) return std::unexpected(std::move(review.error()));
  if (!review->has_value()) {
    out("Not updated. The stored backup is unchanged.\n");
    return {};
  }
  const Path blob = pending_blob_path(keys);
  backup::PendingBlobGuard guard;
  // Taken out of the review now for the comparison after packing. The items are moved next, and
  // the excluded keys stay behind for finish_road.
  std::optional<std::string> extension_note = std::move((*review)->extension_note);
  auto packed = pack_pending(std::move((*review)->items), keys, blob, guard);
  if (!packed) return std::unexpected(std::move(packed.error()));
  auto decision = compare_with_stored_backup(args, client, keys, packed->manifest, std::move(extension_note));
  if (!decision) return std::unexpected(std::move(decision.error()));
  if (*decision == backup::UpdateDecision::Unchanged) {
    out("Not updated. The stored backup is unchanged.\n");
    return {};
  }

  auto done = backup::upload_with_recovery(client, keys, state::ResumeKind::Update, blob, packed->blob_size,
                                           shown_code);
  if (!done) return std::unexpected(std::move(done.error()));
  // Needs the pending file to compare with, so it has to run before finish_road removes that file.
  if (auto v = verify_stored_backup(client, keys, blob, packed->blob_size); !v) return v;
  return finish_road(blob, guard, run->folders.folders, (*review)->excluded, shown_code,
                     RoadEnd{"Backup updated.", done->size, done->gen, &*packed});
}

Status code_road(const BackupArgs& args, const state::Settings& settings) {
  std::string typed = *args.code;
  auto parsed = code::parse_code(typed);
  // Wiped before the parse result is tested, so the typed copy is also gone when the code is not
  // valid.
  wipe_string(typed);
  if (!parsed) return std::unexpected(Error::msg("that is not a valid code: " + parsed.error().message()));
  const std::string shown_code = code::format_code(*parsed);
  auto keys = kdf::derive_keys(*parsed);
  code::drop_code(*parsed);
  if (!keys) return std::unexpected(Error::context("key derivation failed", keys.error()));

  auto client = server_client_for(args.url, settings);
  if (!client) return std::unexpected(std::move(client.error()));
  // Taken before the state is read, so the resume record is looked up while this run holds the
  // code.
  auto lock = backup::acquire_backup_lock(keys->lookup_id);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto st = load_state_or_error();
  if (!st) return std::unexpected(std::move(st.error()));

  const state::ResumeRecord* record = state::find_resume_record(*st, keys->lookup_id);
  // A record whose pending file is gone cannot be resumed. Such a run goes on as an update, which
  // then requires a stored backup.
  if (record && !fs::is_missing(record->blob_path)) {
    const state::ResumeRecord copy = *record;
    return resume_road(args, *client, *keys, copy, shown_code);
  }
  return update_road(args, settings, *client, *keys, std::move(*st), shown_code);
}

Status take_road(const BackupArgs& args, const state::Settings& settings) {
  // Tested first, so --forget together with --code reaches forget_road and is refused there
  // instead of starting a backup.
  if (!args.forget.empty()) return forget_road(args);
  if (!args.code) return new_backup_road(args, settings);
  return code_road(args, settings);
}

// The run's working folders: the extension lists' folder (in its slot for the Ctrl-C handler) and
// the pending folder of the repositories' copies, removed in that order's reverse at the end.
class RunFolderGuards {
 public:
  RunFolderGuards() : work_guard_(set_work_folder()), repos_(repo::remove_repos_pending_folder()) {}
  // The body runs before the members are destroyed, so the repositories' folder goes first and
  // work_guard_ removes the extension folder after it.
  ~RunFolderGuards() { paths::remove_dir_best_effort(repos_); }
  RunFolderGuards(const RunFolderGuards&) = delete;
  RunFolderGuards& operator=(const RunFolderGuards&) = delete;

 private:
  // Fills the slot before the guard is built from the returned path; the guard's release clears it
  // again.
  static Path set_work_folder() {
    const Path work = discover::extensions_work_folder();
    run_state::cleanup_slots().work_folder.set(work);
    return work;
  }
  backup::WorkFolderGuard work_guard_;
  Path repos_;
};

}  // namespace

// The sweeps run before this run registers anything of its own, and their failure ends the
// command. The folder guards come before the Ctrl-C handler, so the handler finds the work
// folder's slot filled. They also outlive the road, whose lock and pending file are released
// first.
Status run_backup(BackupArgs args, const state::Settings& settings) {
  if (auto swept = carrivo::backup::run_startup_sweeps(); !swept) return std::unexpected(Error::from(swept.error()));
  RunFolderGuards folders;
  (void)run_state::install_backup_interrupt_handler();
  return take_road(args, settings);
}

}  // namespace carrivo::cli
