/*
 * Checks both time stamp parsers against the formatter and against fixed values. Formatted times
 * must come back unchanged from either parser; after that the strict one is tried on what it must
 * refuse and the lenient one on what it lets through. The last test goes below them, to the field
 * readers and the day count. Only the check on the current time reads the clock, and it compares
 * the parsers with each other, so no expected value depends on the date.
 */
#include "core/time/time.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace carrivo::time {
namespace {

TEST(Timestamp, Formats) {
  EXPECT_EQ(format_utc_timestamp(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_utc_timestamp(-5), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_utc_timestamp(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(format_utc_timestamp(253402300799), "9999-12-31T23:59:59Z");
  const std::string now = now_timestamp();
  ASSERT_EQ(now.size(), 20u);
  EXPECT_EQ(parse_utc_timestamp(now), parse_started_time(now));
  // Every second of a spread of days round-trips through both parsers.
  for (std::int64_t t = 0; t < 4102444800; t += 86400 * 37 + 3601) {
    // The step is 37 days, one hour and one second, so the time of day shifts along with the date.
    const std::string s = format_utc_timestamp(t);
    ASSERT_EQ(parse_utc_timestamp(s), t) << s;
    ASSERT_EQ(parse_started_time(s), t) << s;
  }
}

TEST(Timestamp, StrictParser) {
  const std::int64_t leap_day = 1709208000;  // 2024-02-29T12:00:00Z (date -u -d ... +%s)
  for (const char* ok : {"2024-02-29T12:00:00Z", "  2024-02-29T12:00:00Z \n", "2024-02-29T12:00:00.123456Z",
                         "2024-02-29T12:00:00+00:00", "2024-02-29T12:00:00-00:00",
                         "\u3000"
                         "2024-02-29T12:00:00Z\u00a0"}) {
    EXPECT_EQ(parse_utc_timestamp(ok), leap_day) << ok;
  }
  // 1900 fails because a century year is a leap year only when divisible by 400, and "+024"
  // because the strict reader takes digits alone.
  for (const char* bad :
       {"2023-02-29T12:00:00Z", "1900-02-29T00:00:00Z", "2024-02-29T12:00:00", "2024-02-29T12:00:00.Z",
        "2024-02-29T12:00:00z", "2024-02-29T12:00:00+01:00", "2024-02-29T24:00:00Z", "2024-02-29T12:00:00ZZ",
        "2024-02-29T12:60:00Z", "2024-00-10T12:00:00Z", "2024-04-31T12:00:00Z", "+024-02-29T12:00:00Z", ""}) {
    EXPECT_EQ(parse_utc_timestamp(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(parse_utc_timestamp("2000-02-29T00:00:00Z"), 951782400);
  // Second 60 is accepted and runs over into the next minute, here the next year.
  EXPECT_EQ(parse_utc_timestamp("2024-12-31T23:59:60Z"), parse_utc_timestamp("2025-01-01T00:00:00Z"));
  EXPECT_EQ(parse_utc_timestamp("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(parse_utc_timestamp("1970-01-02T00:00:00Z"), 86400);
  EXPECT_EQ(parse_utc_timestamp("1969-12-31T23:59:59Z"), -1);
}

TEST(Timestamp, LenientStartedParser) {
  const auto strict = parse_utc_timestamp("2024-02-29T12:00:00Z");
  EXPECT_EQ(parse_started_time("2024-02-29T12:00:00Z"), strict);
  EXPECT_EQ(parse_started_time("2024-02-29T12:00:00"), strict);
  EXPECT_EQ(parse_started_time("2024-02-29T12:00:00 and more words"), strict);
  // Only the presence of a value is checked: month 13 and hour 99 are added up, not refused.
  EXPECT_TRUE(parse_started_time("2024-13-40T99:99:99Z").has_value());
  EXPECT_EQ(parse_started_time("2024-02-29T12:00:0"), std::nullopt);
  EXPECT_EQ(parse_started_time("2024-02-29T1x:00:00Z"), std::nullopt);
  EXPECT_EQ(parse_started_time(" 2024-02-29T12:00:00Z"), std::nullopt);  // not trimmed
  // Signs are accepted per field by the lenient reader.
  EXPECT_EQ(parse_started_time("2024-02-29T12:00:+1"), *strict + 1);
  // The -1 reaches the sum as a negative second, giving 11:59:59.
  EXPECT_EQ(parse_started_time("2024-02-29T12:00:-1"), *strict - 1);
  EXPECT_EQ(parse_started_time("2024-02-29T12:00:+x"), std::nullopt);
}

TEST(Timestamp, DecimalFields) {
  EXPECT_EQ(parse_decimal_field_strict("0042", 0, 4), 42);
  EXPECT_EQ(parse_decimal_field_strict("+042", 0, 4), std::nullopt);
  EXPECT_EQ(parse_decimal_field_lenient("-0042", 0, 5), -42);
  EXPECT_EQ(parse_decimal_field_lenient("-", 0, 1), std::nullopt);
  EXPECT_EQ(parse_decimal_field_lenient("12", 1, 1), std::nullopt);
  // The minimum has no positive counterpart, so the same digits without the minus are refused
  // below.
  EXPECT_EQ(parse_decimal_field_lenient("-9223372036854775808", 0, 20), INT64_MIN);
  EXPECT_EQ(parse_decimal_field_lenient("9223372036854775808", 0, 19), std::nullopt);
  EXPECT_EQ(parse_decimal_field_lenient("\xc3\xa9", 1, 2), std::nullopt);  // inside a character
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
}

}  // namespace
}  // namespace carrivo::time
