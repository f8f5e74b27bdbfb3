/*
 * Collects four environment variables into one Settings value, where a URL or clock that fails its
 * check is left unset and no error is reported.
 */
#include "core/state/settings.hpp"

#include "core/text/utf8.hpp"
#include "core/time/time.hpp"
#include "platform/env.hpp"

namespace carrivo::state {

Settings settings_from_env() {
  Settings s;
  if (auto v = platform::get_env("CARRIVO_URL"); v && text::is_valid_utf8(*v) && !text::trim_unicode_space(*v).empty())
    s.server_url = std::move(*v);
  if (auto v = platform::get_env("CARRIVO_FAKE_NOW"); v && time::parse_utc_timestamp(*v)) s.fake_now = std::move(*v);
  // Passed on unchecked: even " 12abc" arrives as written.
  s.full_bundle_max_bytes = platform::get_env("CARRIVO_FULL_BUNDLE_MAX_BYTES");
  const auto allow = platform::get_env("CARRIVO_TEST_ALLOW_FILE_REMOTE");
  s.allow_file_remotes = allow && *allow == "1";
  return s;
}

}  // namespace carrivo::state
