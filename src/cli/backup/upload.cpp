/*
 * Drives the upload of a packed backup file and decides what stays on disk when it fails.
 * upload_with_recovery marks the upload as started, renews the backup lock, then hands upload_blob
 * a progress callback and a lock heartbeat. On failure, a resume record in the saved state decides
 * whether the file is kept for another run or deleted. Progress and hints go to standard error,
 * the pack summary to standard output.
 */
#include "cli/backup/upload.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cli/backup/guards.hpp"
#include "cli/commands/common.hpp"
#include "cli/run_state/run_state.hpp"
#include "core/backup/lock.hpp"
#include "core/backup/upload.hpp"
#include "core/state/resume.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"

namespace carrivo::cli::backup {

namespace fs = platform::fs;

using carrivo::backup::kLockTakenOver;

std::string upload_progress_line(std::uint64_t bytes_done, std::uint64_t total, double seconds) {
  // An empty upload counts as complete, which also avoids dividing by zero.
  const double percent = total == 0 ? 100.0 : static_cast<double>(bytes_done) * 100.0 / static_cast<double>(total);
  // The time is raised to at least 0.001 s so that a report at the very start gives a finite
  // speed.
  const double speed = static_cast<double>(bytes_done) / 1048576.0 / std::max(seconds, 0.001);
  // The carriage return redraws over the same line, and the trailing spaces cover the rest of a
  // longer earlier one.
  return fmt::format("\rUploading {:5.1f}%  {:.1f} MiB/s   ", percent, speed);
}

// The last redraw is set one second before the start, so the first report is already past the 500
// ms limit and draws.
UploadProgress::UploadProgress(std::uint64_t total, Clock::time_point start)
    : total_(total), start_(start), last_redraw_(start - std::chrono::seconds(1)) {}

void UploadProgress::report(std::uint64_t bytes_done, Clock::time_point now) {
  if (bytes_done < total_ && now - last_redraw_ < std::chrono::milliseconds(500)) return;
  last_redraw_ = now;
  platform::console::write_stderr(
      upload_progress_line(bytes_done, total_, std::chrono::duration<double>(now - start_).count()));
}

Result<client::CompleteInfo> upload_with_recovery(const client::ServerClient& client, const kdf::Keys& keys,
                                                  state::ResumeKind kind, const std::filesystem::path& blob,
                                                  std::uint64_t size, std::string_view code) {
  run_state::set_upload_started();
  // Without the lock nothing is sent; the pending file is left where it is.
  if (!refresh_backup_lock()) return std::unexpected(Error::msg(std::string(kLockTakenOver)));

  UploadProgress progress(size);
  carrivo::backup::UploadOptions options;
  // Holds a reference to the local `progress`, which must stay alive until upload_blob returns.
  options.progress = [&progress](std::uint64_t done) { progress(done); };
  options.heartbeat = [] { return refresh_backup_lock(); };
  options.allow_restart = kind == state::ResumeKind::Create;
  auto done = carrivo::backup::upload_blob(client, keys, kind == state::ResumeKind::Update, blob, size, options);
  // The progress line has no line end of its own; this keeps the next message off it.
  platform::console::write_stderr("\n");
  if (done) return std::move(*done);
  if (done.error().kind() == carrivo::backup::UploadError::Kind::LockLost) {
    // The other run may be uploading to this code now: nothing here is cleaned up.
    platform::console::write_stderr(fmt::format("{}\n", kLockTakenOver));
    // Ending the process here keeps control from reaching the file removals below.
    run_state::end_process(1);
  }

  const carrivo::backup::UploadError& error = done.error();
  if (error.kind() == carrivo::backup::UploadError::Kind::SessionGone) {
    // The state is written again just when it held a record for this id; the file is removed
    // either way.
    if (auto st = state::load_state(); st && state::find_resume_record(*st, keys.lookup_id)) {
      state::remove_resume_record(*st, keys.lookup_id);
      (void)state::save_state(*st);
    }
    (void)fs::remove_file(blob);
    platform::console::write_stderr(fmt::format(
        "The interrupted update can no longer be resumed (the server session expired or was replaced). Run "
        "`carrivo backup <folders> --code {}` again to review and replace the backup.\n",
        code));
    return std::unexpected(Error::msg("the interrupted update was not resumed; the stored backup is unchanged"));
  }

  auto st = state::load_state();
  // A file without a resume record cannot be picked up by a later run, so it is deleted. A state
  // that fails to load counts as having no record.
  const bool resumable = st && state::find_resume_record(*st, keys.lookup_id) != nullptr;
  if (!resumable) (void)fs::remove_file(blob);
  // Tested before the resumable case, so a code already in use is reported as such even when a
  // record exists.
  if (kind == state::ResumeKind::Create && error.client_error() && error.client_error()->kind() ==
                                                                       client::ClientError::Kind::Api &&
      error.client_error()->error_code() == "exists") {
    return std::unexpected(Error::msg(
        "the server reports that this code is already in use; something is wrong with the code, nothing was "
        "uploaded"));
  }
  if (resumable) {
    // For a Blob error the hint to resume is left out, though the upload still counts as failed.
    if (error.kind() != carrivo::backup::UploadError::Kind::Blob) {
      platform::console::write_stderr(
          fmt::format("Upload interrupted; run `carrivo backup --code {}` to resume\n", code));
    }
    return std::unexpected(Error::context("upload failed", error));
  }
  return std::unexpected(Error::context("cannot start the upload", error));
}

std::string pack_summary_text(const carrivo::backup::PackOutcome& outcome) {
  std::string out = "Items:\n";
  for (const auto& line : outcome.item_lines) out += fmt::format("  {}\n", line);
  if (!outcome.warning_lines.empty()) {
    out += "Warnings:\n";
    for (const auto& line : outcome.warning_lines) out += fmt::format("  {}\n", line);
  }
  return out;
}

void print_pack_summary(const carrivo::backup::PackOutcome& outcome) { platform::console::write_stdout(pack_summary_text(outcome)); }

}  // namespace carrivo::cli::backup
