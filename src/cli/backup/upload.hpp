// From the ticked items to a verified file on the server: the encrypted pending backup file and the
// lines of the final summary, the size limit, the upload with its progress line, lock heartbeat and
// sorting of failures into resumable and final ones, and the check of the stored file's end.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/messages.hpp"
#include "core/client/server_client.hpp"
#include "core/error/error.hpp"
#include "core/kdf/kdf.hpp"
#include "core/manifest/manifest.hpp"
#include "core/pack/pack.hpp"
#include "core/state/state.hpp"

namespace carrivo::cli::backup {

inline constexpr std::uint64_t kMaxBlobSize = 10737418240;  // 10 GiB

struct PackOutcome {
  manifest::Manifest manifest;
  std::vector<std::string> item_lines;     // "{name} ({size})", one per ticked item
  std::vector<std::string> warning_lines;  // before packing, then those raised while packing
  std::uint64_t blob_size = 0;
};

// Writes the encrypted backup of `items` into `blob` (created or truncated). On a failure the
// partial file stays for the caller's guard to delete.
Result<PackOutcome> pack_and_encrypt(std::vector<pack::PackedItem> items, const kdf::Keys& keys,
                                     const std::filesystem::path& blob);

Status check_size_limit(std::uint64_t size);

// Uploads the pending file (`code` only shows in messages). From here on no guard deletes the
// file by itself: a failure either keeps it for a resume or deletes it here.
Result<client::CompleteInfo> upload_with_recovery(const client::ServerClient& client, const kdf::Keys& keys,
                                                  state::ResumeKind kind, const std::filesystem::path& blob,
                                                  std::uint64_t size, std::string_view code);

// The upload's progress callback: keeps the lock alive (at most once a minute; a lost lock ends
// the process with exit code 1) and redraws the progress line on standard error at most twice a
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
  std::optional<Clock::time_point> last_refresh_;
};

// The progress line's text for this many bytes after this many seconds.
std::string upload_progress_line(std::uint64_t bytes_done, std::uint64_t total, double seconds);

// After an update: the server's stored file has the uploaded size and ends with its 48 bytes.
Status verify_upload(const client::ServerClient& client, std::string_view lookup_id,
                     const std::filesystem::path& blob, std::uint64_t size);

// "Items:" and the item lines, then "Warnings:" and the warning lines when there are any.
std::string pack_summary_text(const PackOutcome& outcome);
void print_pack_summary(const PackOutcome& outcome);

}  // namespace carrivo::cli::backup
