#include "platform/random.hpp"

#include <windows.h>
// after windows.h, which it needs
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace carrivo::platform {

void os_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      std::fputs("operating system random number generator failed\n", stderr);
      std::abort();
    }
    done += n;
  }
}

}  // namespace carrivo::platform
