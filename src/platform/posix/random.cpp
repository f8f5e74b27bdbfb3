/*
 * Fills the caller's buffer from the kernel's random source or aborts the process, so callers have
 * no error to handle.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace carrivo::platform {

void os_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("operating system random number generator failed\n", stderr);
      std::abort();
    }
    // A call may return fewer bytes than asked for; the next one continues after them.
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace carrivo::platform
