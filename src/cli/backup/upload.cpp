#include "cli/backup/upload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>

#include "cli/backup/guards.hpp"
#include "cli/commands/common.hpp"
#include "cli/run_state/run_state.hpp"
#include "core/client/remote_backup.hpp"
#include "core/backup/upload.hpp"
#include "core/pack/scan_options.hpp"
#include "core/pack/archive_writer.hpp"
#include "core/state/resume.hpp"
#include "core/stream/format.hpp"
#include "core/stream/sink.hpp"
#include "core/stream/writer.hpp"
#include "core/text/display.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"

namespace carrivo::cli::backup {

namespace fs = platform::fs;

namespace {

constexpr std::string_view kLockTakenOver = "the lock for this code was taken over by another run; stopping";
constexpr std::size_t kTrailerBytes = 48;
// Warnings raised while packing that the summary shows of a non-secret item; the rest are counted.
constexpr std::size_t kShownPackWarnings = 5;

}  // namespace

Result<PackOutcome> pack_and_encrypt(std::vector<pack::PackedItem> items, const kdf::Keys& keys,
                                     const std::filesystem::path& blob) {
  PackOutcome out;
  std::map<std::string, std::size_t> warnings_before;
  for (const auto& item : items) {
    warnings_before.emplace(item.name, item.warnings.size());
    if (item.secret) {
      if (!item.warnings.empty()) {
        out.warning_lines.push_back(fmt::format("{}: {} warnings (details not shown for secret items)",
                                                text::display_text(item.name), item.warnings.size()));
      }
    } else {
      for (const auto& w : item.warnings) {
        out.warning_lines.push_back(fmt::format("{}: {}", text::display_text(item.name), text::display_text(w)));
      }
    }
    out.item_lines.push_back(fmt::format("{} ({})", text::display_text(item.name), format_mib(item.size)));
  }

  auto file = fs::File::open(blob, fs::OpenMode::CreateTruncate, fs::Access::OwnerOnly);
  if (!file) return std::unexpected(Error::context("cannot create the pending blob", file.error()));
  stream::FileSink sink(std::move(*file));
  // Copies of the keys, wiped when they go out of scope.
  const stream::StreamKeys stream_keys = stream::stream_keys(keys);
  auto writer = stream::create_stream_writer(sink, stream_keys);
  if (!writer) return std::unexpected(Error::from(writer.error()));

  platform::console::write_stderr("Packing and encrypting...\n");
  auto manifest = pack::write_archive(std::move(items), pack::default_scan_options(), *writer);
  if (!manifest) return std::unexpected(Error::context("packing failed", manifest.error()));

  std::uint64_t chunks = 0;
  std::uint64_t archive_len = 0;
  auto finished = stream::finish_stream(
      std::move(*writer), [&](std::uint32_t c, std::uint64_t len) -> stream::ManifestResult {
        chunks = c;
        archive_len = len;
        auto json = manifest::serialize_manifest(*manifest, c, len);
        if (!json) return std::unexpected(json.error());
        return std::string(json->begin(), json->end());
      });
  if (!finished) {
    if (const auto* failure = std::get_if<stream::ManifestFailure>(&finished.error())) {
      return std::unexpected(Error::msg(fmt::format("cannot build the manifest: {}", failure->error.message())));
    }
    return std::unexpected(Error::from(std::get<stream::StreamError>(finished.error())));
  }
  auto closed = sink.into_file();
  if (!closed) return std::unexpected(Error::from(closed.error()));
  if (auto c = closed->close(); !c) return std::unexpected(Error::from(c.error()));
  auto info = fs::status(blob);
  if (!info) return std::unexpected(Error::from(info.error()));
  out.blob_size = info->size;

  manifest->data_chunks = chunks;
  manifest->archive_len = archive_len;
  for (const auto& item : manifest->items) {
    const auto before = warnings_before.find(item.name);
    const std::size_t e = before == warnings_before.end() ? 0 : before->second;
    if (item.warnings.size() <= e) continue;
    // A file that could not be read (one another program keeps locked) is missing from the backup:
    // the user learns its name now, not at the restore. A secret item's warnings stay unshown.
    std::size_t shown = e;
    if (!item.secret) {
      for (; shown < item.warnings.size() && shown - e < kShownPackWarnings; ++shown) {
        out.warning_lines.push_back(
            fmt::format("{}: {}", text::display_text(item.name), text::display_text(item.warnings[shown])));
      }
    }
    if (item.warnings.size() > shown) {
      out.warning_lines.push_back(fmt::format("{}: {} more warnings raised while packing",
                                              text::display_text(item.name), item.warnings.size() - shown));
    }
  }
  out.manifest = std::move(*manifest);
  return out;
}

Status check_size_limit(std::uint64_t size) {
  if (size <= kMaxBlobSize) return {};
  return std::unexpected(Error::msg(fmt::format(
      "the encrypted backup is {} which is over the {} limit; nothing was uploaded. Remove large folders and try "
      "again",
      format_mib(size), format_mib(kMaxBlobSize))));
}

std::string upload_progress_line(std::uint64_t bytes_done, std::uint64_t total, double seconds) {
  const double percent = total == 0 ? 100.0 : static_cast<double>(bytes_done) * 100.0 / static_cast<double>(total);
  const double speed = static_cast<double>(bytes_done) / 1048576.0 / std::max(seconds, 0.001);
  return fmt::format("\rUploading {:5.1f}%  {:.1f} MiB/s   ", percent, speed);
}

UploadProgress::UploadProgress(std::uint64_t total, Clock::time_point start)
    : total_(total), start_(start), last_redraw_(start - std::chrono::seconds(1)) {}

void UploadProgress::report(std::uint64_t bytes_done, Clock::time_point now) {
  if (!last_refresh_ || now - *last_refresh_ >= std::chrono::seconds(60)) {
    last_refresh_ = now;
    if (!refresh_backup_lock()) {
      platform::console::write_stderr(fmt::format("\n{}\n", kLockTakenOver));
      run_state::end_process(1);
    }
  }
  if (bytes_done < total_ && now - last_redraw_ < std::chrono::milliseconds(500)) return;
  last_redraw_ = now;
  platform::console::write_stderr(
      upload_progress_line(bytes_done, total_, std::chrono::duration<double>(now - start_).count()));
}

Result<client::CompleteInfo> upload_with_recovery(const client::ServerClient& client, const kdf::Keys& keys,
                                                  state::ResumeKind kind, const std::filesystem::path& blob,
                                                  std::uint64_t size, std::string_view code) {
  run_state::set_upload_started();
  if (!refresh_backup_lock()) return std::unexpected(Error::msg(std::string(kLockTakenOver)));

  UploadProgress progress(size);
  carrivo::backup::UploadOptions options;
  options.progress = [&progress](std::uint64_t done) { progress(done); };
  options.allow_restart = kind == state::ResumeKind::Create;
  auto done = carrivo::backup::upload_blob(client, keys, kind == state::ResumeKind::Update, blob, size, options);
  platform::console::write_stderr("\n");
  if (done) return std::move(*done);

  const carrivo::backup::UploadError& error = done.error();
  if (error.kind() == carrivo::backup::UploadError::Kind::SessionGone) {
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
  const bool resumable = st && state::find_resume_record(*st, keys.lookup_id) != nullptr;
  if (!resumable) (void)fs::remove_file(blob);
  if (kind == state::ResumeKind::Create && error.client_error() && error.client_error()->kind() ==
                                                                       client::ClientError::Kind::Api &&
      error.client_error()->error_code() == "exists") {
    return std::unexpected(Error::msg(
        "the server reports that this code is already in use; something is wrong with the code, nothing was "
        "uploaded"));
  }
  if (resumable) {
    if (error.kind() != carrivo::backup::UploadError::Kind::Blob) {
      platform::console::write_stderr(
          fmt::format("Upload interrupted; run `carrivo backup --code {}` to resume\n", code));
    }
    return std::unexpected(Error::context("upload failed", error));
  }
  return std::unexpected(Error::context("cannot start the upload", error));
}

Status verify_upload(const client::ServerClient& client, std::string_view lookup_id,
                     const std::filesystem::path& blob, std::uint64_t size) {
  if (size < kTrailerBytes) return std::unexpected(Error::msg("the local blob is too small to verify"));
  auto file = fs::File::open(blob, fs::OpenMode::Read);
  if (!file) return std::unexpected(Error::context("cannot open the local blob to verify the upload", file.error()));
  std::array<std::uint8_t, kTrailerBytes> local{};
  if (auto r = file->read_exact_at(size - kTrailerBytes, local); !r) return std::unexpected(Error::from(r.error()));

  auto remote = client::new_remote_backup(client, lookup_id);
  const auto cannot_read = [](const platform::IoError& e) {
    return Error::context("cannot read the stored backup to verify the upload", e);
  };
  auto stored_len = remote.remote_len();
  if (!stored_len) return std::unexpected(cannot_read(stored_len.error()));
  if (*stored_len != size) {
    return std::unexpected(Error::msg(
        fmt::format("VERIFICATION FAILED: the stored backup is {} bytes but the upload was {} bytes. Do not rely on "
                    "this backup; run the update again",
                    *stored_len, size)));
  }
  auto tail = remote.read_range(size - kTrailerBytes, kTrailerBytes);
  if (!tail) return std::unexpected(cannot_read(tail.error()));
  if (tail->size() != kTrailerBytes || !std::equal(tail->begin(), tail->end(), local.begin())) {
    return std::unexpected(
        Error::msg("VERIFICATION FAILED: the end of the stored backup differs from what was uploaded. Do not rely on "
                   "this backup; run the update again"));
  }
  platform::console::write_stdout("Verified: the stored backup ends with the data that was uploaded.\n");
  return {};
}

std::string pack_summary_text(const PackOutcome& outcome) {
  std::string out = "Items:\n";
  for (const auto& line : outcome.item_lines) out += fmt::format("  {}\n", line);
  if (!outcome.warning_lines.empty()) {
    out += "Warnings:\n";
    for (const auto& line : outcome.warning_lines) out += fmt::format("  {}\n", line);
  }
  return out;
}

void print_pack_summary(const PackOutcome& outcome) { platform::console::write_stdout(pack_summary_text(outcome)); }

}  // namespace carrivo::cli::backup
