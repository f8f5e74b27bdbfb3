// Wall-clock time in whole seconds since 1970-01-01 UTC.
#pragma once

#include <cstdint>

namespace carrivo::platform {

std::int64_t now_unix_seconds();

// A Windows file time (100 ns ticks since 1601-01-01 UTC) as whole seconds since 1970, cut toward
// zero: 1.5 s before 1970 is -1. Plain arithmetic, so that it is tested on every system.
std::int64_t unix_seconds_from_file_time(std::uint64_t ticks);

}  // namespace carrivo::platform
