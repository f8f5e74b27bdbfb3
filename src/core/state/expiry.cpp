#include "core/state/expiry.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "core/time/time.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"

namespace carrivo::state {

std::optional<std::string> expiry_warning(const State& state, std::string_view now) {
  const auto now_secs = time::parse_utc_timestamp(now);
  if (!now_secs) return std::nullopt;
  std::optional<std::int64_t> last;
  for (const auto& t : {state.last_backup, state.last_restore}) {
    if (!t) continue;
    if (auto v = time::parse_utc_timestamp(*t)) last = last ? std::max(*last, *v) : *v;
  }
  if (!last) return std::nullopt;
  const std::int64_t diff = *now_secs - *last;
  const std::int64_t days = diff / 86400 - ((diff % 86400 != 0 && diff < 0) ? 1 : 0);
  if (days < EXPIRY_WARN_DAYS) return std::nullopt;
  if (days < EXPIRY_DAYS)
    return fmt::format(
        "Your backup was last used {} days ago (backup or restore). Backups expire {} days after they were "
        "last used (a restore or an update counts as use). Run `carrivo backup --code <YOUR CODE>` to "
        "refresh "
        "it, or restore it once.",
        days, EXPIRY_DAYS);
  return fmt::format(
      "Your backup was last used {} days ago (backup or restore) and may already have expired (backups "
      "expire {} days after they were last used). Run `carrivo list <YOUR CODE>` to check.",
      days, EXPIRY_DAYS);
}

void warn_if_backup_expiring() {
  auto st = load_state();
  if (!st) return;
  std::string now;
  if (auto fake = platform::get_env("CARRIVO_FAKE_NOW"); fake && time::parse_utc_timestamp(*fake))
    now = *fake;
  else
    now = time::now_timestamp();
  // Straight to the handle, as every other line on standard error: C stdio would hold it back
  // (and turn its line end into CR LF) on Windows.
  if (auto text = expiry_warning(*st, now)) platform::console::write_stderr(*text + "\n");
}

}  // namespace carrivo::state
