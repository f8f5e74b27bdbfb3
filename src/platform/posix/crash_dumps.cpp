#include "platform/crash_dumps.hpp"

#include <sys/resource.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace carrivo::platform {

void disable_crash_dumps() noexcept {
  const struct rlimit none = {0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
#if defined(__linux__)
  // Also stops a core piped to a handler (core_pattern "|..."), which ignores the size limit.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

}  // namespace carrivo::platform
