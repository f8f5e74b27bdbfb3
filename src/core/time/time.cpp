/*
 * Converts between Unix seconds and UTC time stamp text with its own calendar arithmetic.
 * Formatting splits the seconds into days and time of day, then turns the day number into a date;
 * parsing reads fields at fixed positions and goes back through days_from_civil and combine. The
 * strict and lenient parsers share the shape check and combine, but differ in the field reader and
 * in which values they refuse. Nothing is kept between calls.
 */
#include "core/time/time.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "core/text/utf8.hpp"
#include "platform/clock.hpp"

namespace carrivo::time {

namespace {

// Euclidean division, the quotient taken towards minus infinity.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division cuts toward zero, so -1 / 400 gives 0; an inexact quotient of unlike signs is
  // lowered by one, here to -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of days_from_civil. Years run from 1 March, which puts the leap day last. Day 11016
// gives era 4, doe 146096, yoe 399, doy 365 and mp 11: 29 February 2000.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so their calendar year is one higher.
  return Civil{m <= 2 ? y + 1 : y, m, d};
}

inline bool is_char_boundary(std::string_view s, std::size_t i) {
  return i == 0 || i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::int64_t days_in_month(std::int64_t y, std::int64_t m) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && is_leap(y)) return 29;
  return kDays[static_cast<std::size_t>(m - 1)];
}

}  // namespace

std::int64_t now_unix_seconds_clamped() {
  const std::int64_t s = platform::now_unix_seconds();
  return s < 0 ? 0 : s;
}

std::string format_utc_timestamp(std::int64_t unix_seconds) {
  // Clamped before the split, as a negative remainder would print signs inside the time fields.
  if (unix_seconds < 0) unix_seconds = 0;
  const std::int64_t days = unix_seconds / 86400;
  const std::int64_t secs = unix_seconds % 86400;
  const Civil c = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, secs / 3600,
                     (secs / 60) % 60, secs % 60);
}

std::string now_timestamp() { return format_utc_timestamp(now_unix_seconds_clamped()); }

std::optional<std::int64_t> parse_decimal_field_strict(std::string_view text, std::size_t begin,
                                                       std::size_t end) {
  if (begin >= end || end > text.size()) return std::nullopt;
  std::int64_t v = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before the multiplication, because signed overflow is undefined. With v at
    // 922337203685477580 a 7 still fits and an 8 is refused.
    if (v > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<std::int64_t> parse_decimal_field_lenient(std::string_view text, std::size_t begin,
                                                        std::size_t end) {
  if (begin >= end || end > text.size()) return std::nullopt;
  if (!is_char_boundary(text, begin) || !is_char_boundary(text, end)) return std::nullopt;
  bool negative = false;
  std::size_t i = begin;
  if (text[i] == '+' || text[i] == '-') {
    negative = text[i] == '-';
    ++i;
  }
  if (i == end) return std::nullopt;
  // Accumulate negatively so that the minimum value parses too.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < end; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (negative) return v;
  // Reached by 9223372036854775808 without a minus, which has no positive 64-bit form.
  if (v == kMin) return std::nullopt;
  return -v;
}

std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  // Wrapping (modulo 2^64) arithmetic: the lenient parser hands in unchecked fields and still
  // wants a number, never undefined behaviour.
  using U = std::uint64_t;
  auto s = [](U v) { return static_cast<std::int64_t>(v); };
  // January and February count to the year before. 1970-01-01 becomes y 1969, era 4, yoe 369, mp
  // 10, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
  const std::int64_t y = month <= 2 ? s(U(year) - 1) : year;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = s(U(y) - U(era) * 400);
  const std::int64_t mp = month > 2 ? s(U(month) - 3) : s(U(month) + 9);
  const std::int64_t doy = s(U(s(U(mp) * 153 + 2) / 5) + U(day) - 1);
  const std::int64_t doe = s(U(yoe) * 365 + U(yoe / 4) - U(yoe / 100) + U(doy));
  return s(U(era) * 146097 + U(doe) - 719468);
}

namespace {

// Fields out of range simply add up, with wrapping: second 60 at 23:59 gives the next midnight. It
// has a value for any input; refusing is left to the parsers.
std::optional<std::int64_t> combine(std::int64_t y, std::int64_t mo, std::int64_t d, std::int64_t h,
                                    std::int64_t mi, std::int64_t s) {
  using U = std::uint64_t;
  const std::int64_t days = days_from_civil(y, mo, d);
  return static_cast<std::int64_t>(U(days) * 86400 + U(h) * 3600 + U(mi) * 60 + U(s));
}

// Callers check the length first, since this reads up to t[16].
bool has_shape(std::string_view t) {
  return t[4] == '-' && t[7] == '-' && t[10] == 'T' && t[13] == ':' && t[16] == ':';
}

}  // namespace

std::optional<std::int64_t> parse_utc_timestamp(std::string_view text) {
  const std::string_view t = text::trim_unicode_space(text);
  if (t.size() < 20 || !has_shape(t)) return std::nullopt;
  std::size_t zone = 19;
  // Fraction digits are skipped and do not round the result, but a point needs at least one.
  if (t[19] == '.') {
    std::size_t i = 20;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == 20) return std::nullopt;
    zone = i;
  }
  const std::string_view z = t.substr(zone);
  if (z != "Z" && z != "+00:00" && z != "-00:00") return std::nullopt;
  auto y = parse_decimal_field_strict(t, 0, 4), mo = parse_decimal_field_strict(t, 5, 7),
       d = parse_decimal_field_strict(t, 8, 10), h = parse_decimal_field_strict(t, 11, 13),
       mi = parse_decimal_field_strict(t, 14, 16), s = parse_decimal_field_strict(t, 17, 19);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  // The month is tested before days_in_month, which uses it as a table index. Second 60 passes for
  // leap seconds.
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > days_in_month(*y, *mo) || *h >= 24 || *mi >= 60 || *s >= 61)
    return std::nullopt;
  return combine(*y, *mo, *d, *h, *mi, *s);
}

std::optional<std::int64_t> parse_started_time(std::string_view t) {
  if (t.size() < 19 || !has_shape(t)) return std::nullopt;
  auto y = parse_decimal_field_lenient(t, 0, 4), mo = parse_decimal_field_lenient(t, 5, 7),
       d = parse_decimal_field_lenient(t, 8, 10), h = parse_decimal_field_lenient(t, 11, 13),
       mi = parse_decimal_field_lenient(t, 14, 16), s = parse_decimal_field_lenient(t, 17, 19);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  return combine(*y, *mo, *d, *h, *mi, *s);
}

}  // namespace carrivo::time
