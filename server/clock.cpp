/*
 * Supplies the server's time in Unix seconds, real or fixed, and converts such seconds to and from
 * UTC text. The fixed value lives in one atomic, so it can be set while other threads read the
 * time. The two text functions keep no state.
 */
#include "clock.hpp"

#include <chrono>

#include <fmt/format.h>

namespace carrivo::server {

std::int64_t Clock::now() const {
  // Loaded once, so a concurrent set_fixed() cannot slip the unset mark between the test and the
  // return.
  const std::int64_t f = fixed_.load();
  if (f != kUnset) return f;
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Clock::set_fixed(std::optional<std::int64_t> unix_seconds) {
  fixed_.store(unix_seconds.value_or(kUnset));
}

std::string time_text(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds t{seconds{unix_seconds}};
  // floor rounds toward the past for negative seconds too, so the time of day is never negative:
  // -1 gives 1969-12-31T23:59:59Z.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::optional<std::int64_t> parse_time(std::string_view text) {
  auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // Eighteen digits fit an int64, so stoll cannot throw.
  if (digits(text) && text.size() <= 18) return std::stoll(std::string(text));
  // YYYY-MM-DDTHH:MM:SSZ
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  auto num = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    auto s = text.substr(at, len);
    if (!digits(s)) return std::nullopt;
    return std::stoi(std::string(s));
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // Refuses days the month does not have, such as 2023-02-30.
  if (!ymd.ok()) return std::nullopt;
  // 1970-01-02T00:00:01Z gives 1 * 86400 + 1 = 86401.
  return sys_days{ymd}.time_since_epoch().count() * 86400LL + *h * 3600LL + *mi * 60LL + *s;
}

}  // namespace carrivo::server
