/*
 * Checks the conversion of Windows file times to Unix seconds on both sides of 1970.
 */
#include "platform/clock.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace carrivo::platform {
namespace {

TEST(PlatformClock, FileTimesAreCutTowardZeroOnBothSidesOf1970) {
  constexpr std::uint64_t k1970 = 116444736000000000ULL;  // 369 years of 100 ns ticks, 89 leap days
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      // ticks from 1970, seconds
      {-15000000, -1}, {-10000000, -1}, {-5000000, 0}, {-1, 0},
      {0, 0},          {5000000, 0},    {15000000, 1}, {-25000000, -2},
  };
  // A negative offset wraps when cast to unsigned and the addition wraps back, so -1 gives k1970 -
  // 1.
  for (const auto& [ticks, seconds] : cases)
    EXPECT_EQ(unix_seconds_from_file_time(k1970 + static_cast<std::uint64_t>(ticks)), seconds) << ticks;
  EXPECT_EQ(unix_seconds_from_file_time(0), -11644473600);
}

}  // namespace
}  // namespace carrivo::platform
