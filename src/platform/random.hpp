// The operating system's random generator, and a per-thread generator seeded from it.
#pragma once

#include <cstdint>
#include <span>

namespace carrivo::platform {

// Fills `out` from the OS generator (ProcessPrng / BCryptGenRandom on Windows, getrandom here).
// A failure is not recoverable: the process ends with
// "operating system random number generator failed".
void os_random(std::span<std::uint8_t> out);

// A fast per-thread generator seeded once per thread from os_random: nonce prefixes and the random
// parts of temporary names. Not for key material.
std::uint64_t thread_random_u64();

}  // namespace carrivo::platform
