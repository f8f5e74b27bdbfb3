// Durable file writes of the stand-in server. What it acknowledged must survive a crash or a power
// loss: a file's bytes reach the disk before the rename that names it, and the folder that holds
// the new name is flushed after the rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_error.hpp"
#include "platform/fs.hpp"

namespace carrivo::server {

namespace fs = std::filesystem;

// A new file written through a large buffer and flushed to disk by finish(): the rename that puts it
// in place must not come before its bytes are durable, or a power loss can leave an empty or partial
// file under the final name.
class DurableFile {
 public:
  // Nothing when the file cannot be created (it must not exist yet).
  static std::optional<DurableFile> create(const fs::path& p);
  // An existing file, written from `offset` on; what lies outside the bytes written stays.
  static std::optional<DurableFile> open_at(const fs::path& p, std::uint64_t offset);
  bool write(const void* data, std::size_t n);
  // Writes what is buffered, flushes to disk and closes; false on any failure so far.
  bool finish();

 private:
  explicit DurableFile(platform::fs::File file);
  bool drain();
  platform::fs::File file_;
  std::vector<std::uint8_t> buf_;
  std::size_t used_ = 0;
  bool ok_ = true;
};

// Renames a finished file into place (replacing what is there) and flushes the folder that holds
// it. `what` names the file in the error.
Result<void> rename_into_place(const fs::path& from, const fs::path& to, const std::string& what);
// Creates a folder (and its missing parents) and flushes the folder that holds it.
Result<void> make_folder(const fs::path& dir);
// Removes a file or a tree and flushes the folder that held it; quiet about failures (a file still
// read elsewhere may refuse removal on Windows, and a later sweep takes it).
void remove_durably(const fs::path& p);
// Writes `data` to a fresh temporary name beside `target` and renames it into place, so that a
// reader (or a restart after a crash) sees the old or the new content, never a part of it.
Result<void> write_atomic(const fs::path& target, std::string_view data);
// A small file this server wrote: not_found only when it is missing, a storage error when it is
// there but cannot be read.
Result<std::string> read_small_file(const fs::path& p);
// A fresh temporary name in `dir`; leftovers of a crash are swept at start.
fs::path temp_name(const fs::path& dir);
bool is_temp_name(const fs::path& p);

}  // namespace carrivo::server
