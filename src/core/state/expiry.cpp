/*
 * Turns the later of the last backup and last restore into a warning, worded by the number of
 * whole days since then.
 */
#include "core/state/expiry.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/time/time.hpp"

namespace carrivo::state {

std::optional<std::string> expiry_warning(const State& state, std::string_view now) {
  const auto now_secs = time::parse_utc_timestamp(now);
  if (!now_secs) return std::nullopt;
  std::optional<std::int64_t> last;
  // A missing or unreadable time is passed over, so the other one can still count.
  for (const auto& t : {state.last_backup, state.last_restore}) {
    if (!t) continue;
    if (auto v = time::parse_utc_timestamp(*t)) last = last ? std::max(*last, *v) : *v;
  }
  if (!last) return std::nullopt;
  const std::int64_t diff = *now_secs - *last;
  // Rounds down for negative differences too: one second in the future gives 0 - 1 = -1 days,
  // where plain division would give 0.
  const std::int64_t days = diff / 86400 - ((diff % 86400 != 0 && diff < 0) ? 1 : 0);
  // A last use in the future gives negative days and ends here as well.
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

std::optional<std::string> backup_expiry_notice(std::string_view now) {
  auto st = load_state();
  if (!st) return std::nullopt;
  return expiry_warning(*st, now);
}

}  // namespace carrivo::state
