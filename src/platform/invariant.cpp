/*
 * Prints the broken expectation through stdio, then aborts, so no destructors or atexit handlers
 * run.
 */
#include "platform/invariant.hpp"

#include <cstdio>
#include <cstdlib>

namespace carrivo::platform {

[[noreturn]] void invariant_failed(const char* expectation) {
  std::fprintf(stderr, "internal error: %s\n", expectation);
  std::abort();
}

}  // namespace carrivo::platform
