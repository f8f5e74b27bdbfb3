// Wall-clock time in whole seconds since 1970-01-01 UTC.
#pragma once

#include <cstdint>

namespace carrivo::platform {

std::int64_t now_unix_seconds();

}  // namespace carrivo::platform
