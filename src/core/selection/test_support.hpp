// Paths for the selection's tests, written once in POSIX form.
#pragma once

#include <algorithm>
#include <string>

#include "support/skip.hpp"

namespace carrivo::selection::testing {

// The test's POSIX path in this system's form: "C:" in front and backslashes on Windows.
inline std::string native(std::string posix) {
  if (!carrivo::test::kWindows) return posix;
  std::replace(posix.begin(), posix.end(), '/', '\\');
  return "C:" + posix;
}

}  // namespace carrivo::selection::testing
