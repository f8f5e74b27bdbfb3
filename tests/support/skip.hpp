// Skips, with the reason printed, what the Windows build cannot show: POSIX-only behaviour on
// Windows, and what wine does not emulate (creating symbolic links, icacls, taskkill /t, driving
// the Linux git through pipes, a real console).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/env.hpp"
#include "platform/io_error.hpp"

namespace carrivo::test {

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// The system's text for a missing file: ENOENT and ERROR_FILE_NOT_FOUND are both 2.
inline std::string not_found_text() { return platform::os_error(2).message; }

}  // namespace carrivo::test

#define CARRIVO_SKIP_ON_WINDOWS(reason) \
  if (::carrivo::test::kWindows) GTEST_SKIP() << "on Windows: " << reason
#define CARRIVO_SKIP_UNDER_WINE(reason) \
  if (::carrivo::platform::running_under_wine()) GTEST_SKIP() << "under wine: " << reason
