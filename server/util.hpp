// Small helpers of the stand-in server: its clock, time texts, hashes, tokens and file writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.hpp"

namespace carrivo::server {

namespace fs = std::filesystem;

// The reply of a refused request: status, error code and message of the JSON error body.
struct ApiError {
  int status = 500;
  std::string code;
  std::string message;
};
template <class T>
using Result = std::expected<T, ApiError>;

ApiError not_found(std::string message = "no such backup");
ApiError storage_error(const std::string& what);

// The server's clock. Tests set it to a fixed time (--now, or the control request in test mode)
// so that expiry can be exercised without waiting.
class Clock {
 public:
  std::int64_t now() const;
  void set_fixed(std::optional<std::int64_t> unix_seconds);

 private:
  static constexpr std::int64_t kUnset = INT64_MIN;
  std::atomic<std::int64_t> fixed_{kUnset};
};

// "YYYY-MM-DDTHH:MM:SSZ".
std::string time_text(std::int64_t unix_seconds);
// Unix seconds, or the same text form; nothing when it is neither.
std::optional<std::int64_t> parse_time(std::string_view text);

std::string hex(const unsigned char* data, std::size_t n);
std::string random_hex(std::size_t bytes);

// Incremental SHA-256: libcrypto's (SHA-NI, several times libsodium's portable code, which bounded
// part uploads) where it is linked, libsodium's otherwise. The state is kept opaque here.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t n);
  std::string hex_digest();

 private:
#if defined(CARRIVO_SERVER_SHA256_OPENSSL)
  void* ctx_ = nullptr;
#else
  alignas(16) unsigned char state_[128];
#endif
};

// Checks an Authorization header value against a stored verifier (lowercase hex of the SHA-256 of
// the 32 raw token bytes), in constant time. The token never leaves this function.
bool token_matches(std::string_view authorization, std::string_view verifier);

bool is_backup_id(std::string_view id);
bool is_lower_hex(std::string_view s, std::size_t len);

// A new file written through a large buffer and flushed to disk by finish(): the rename that puts it
// in place must not come before its bytes are durable, or a power loss can leave an empty or partial
// file under the final name.
class DurableFile {
 public:
  // Nothing when the file cannot be created (it must not exist yet).
  static std::optional<DurableFile> create(const fs::path& p);
  bool write(const void* data, std::size_t n);
  // Writes what is buffered, flushes to disk and closes; false on any failure so far.
  bool finish();

 private:
  DurableFile() = default;
  bool drain();
  platform::fs::File file_;
  std::vector<std::uint8_t> buf_;
  std::size_t used_ = 0;
  bool ok_ = true;
};

// Writes `data` to a fresh temporary name beside `target` and renames it into place, so that a
// reader (or a restart after a crash) sees the old or the new content, never a part of it.
Result<void> write_atomic(const fs::path& target, std::string_view data);
Result<std::string> read_small_file(const fs::path& p);
// A fresh temporary name in `dir`; leftovers of a crash are swept at start.
fs::path temp_name(const fs::path& dir);
bool is_temp_name(const fs::path& p);

}  // namespace carrivo::server
