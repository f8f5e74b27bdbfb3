#include "platform/clock.hpp"

#include <chrono>

namespace carrivo::platform {

std::int64_t now_unix_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t unix_seconds_from_file_time(std::uint64_t ticks) {
  constexpr std::int64_t kEpoch = 116444736000000000LL;  // 1970-01-01 in 100 ns ticks since 1601
  // Integer division in C++ already cuts toward zero, on both sides of 1970.
  return (static_cast<std::int64_t>(ticks) - kEpoch) / 10000000;
}

}  // namespace carrivo::platform
