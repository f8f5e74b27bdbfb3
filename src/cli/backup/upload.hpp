// The upload's side of the dialogue: its progress line, the lock heartbeat it keeps, the sorting of
// its failures into resumable and final ones, and the final summary of what was packed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backup/blob.hpp"
#include "core/client/messages.hpp"
#include "core/client/server_client.hpp"
#include "core/error/error.hpp"
#include "core/kdf/kdf.hpp"
#include "core/manifest/manifest.hpp"
#include "core/pack/pack.hpp"
#include "core/state/state.hpp"

namespace carrivo::cli::backup {

// Uploads the pending file (`code` only shows in messages). From here on no guard deletes the
// file by itself: a failure either keeps it for a resume or deletes it here.
Result<client::CompleteInfo> upload_with_recovery(const client::ServerClient& client, const kdf::Keys& keys,
                                                  state::ResumeKind kind, const std::filesystem::path& blob,
                                                  std::uint64_t size, std::string_view code);

// The upload's progress callback: redraws the progress line on standard error at most twice a
// second, and always at 100 %.
class UploadProgress {
 public:
  using Clock = std::chrono::steady_clock;
  explicit UploadProgress(std::uint64_t total, Clock::time_point start = Clock::now());
  void operator()(std::uint64_t bytes_done) { report(bytes_done, Clock::now()); }
  // report_upload_progress at the time `now`.
  void report(std::uint64_t bytes_done, Clock::time_point now);

 private:
  std::uint64_t total_;
  Clock::time_point start_;
  Clock::time_point last_redraw_;
};

// The progress line's text for this many bytes after this many seconds.
std::string upload_progress_line(std::uint64_t bytes_done, std::uint64_t total, double seconds);

// "Items:" and the item lines, then "Warnings:" and the warning lines when there are any.
std::string pack_summary_text(const carrivo::backup::PackOutcome& outcome);
void print_pack_summary(const carrivo::backup::PackOutcome& outcome);

}  // namespace carrivo::cli::backup
