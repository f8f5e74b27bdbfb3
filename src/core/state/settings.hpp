// The program's settings from its environment, read once at the program entry and handed down to
// the commands and the units that use them, so that nothing below the entry reads a variable of its
// own.
#pragma once

#include <optional>
#include <string>

namespace carrivo::state {

struct Settings {
  // CARRIVO_URL when it is valid UTF-8 and not blank: the server's base URL unless --url is given.
  std::optional<std::string> server_url;
  // CARRIVO_FAKE_NOW when it holds an accepted time stamp: the clock of the expiry notice.
  std::optional<std::string> fake_now;
  // CARRIVO_FULL_BUNDLE_MAX_BYTES as it is set (read by the repository capture's own rule).
  std::optional<std::string> full_bundle_max_bytes;
  // CARRIVO_TEST_ALLOW_FILE_REMOTE is exactly "1": a restore may use local paths and file:// URLs as
  // remotes.
  bool allow_file_remotes = false;
};

// Reads the variables above from the process environment.
Settings settings_from_env();

}  // namespace carrivo::state
