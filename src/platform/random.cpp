#include "platform/random.hpp"

namespace carrivo::platform {

std::uint64_t thread_random_u64() {
  // xoshiro256** seeded from the OS on first use in each thread.
  thread_local std::uint64_t s[4] = {0, 0, 0, 0};
  thread_local bool seeded = false;
  if (!seeded) {
    os_random({reinterpret_cast<std::uint8_t*>(s), sizeof s});
    if ((s[0] | s[1] | s[2] | s[3]) == 0) s[0] = 1;
    seeded = true;
  }
  auto rotl = [](std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); };
  const std::uint64_t result = rotl(s[1] * 5, 7) * 9;
  const std::uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = rotl(s[3], 45);
  return result;
}

}  // namespace carrivo::platform
