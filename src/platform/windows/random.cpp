#include "platform/random.hpp"

#include <windows.h>
// after windows.h, which it needs
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace carrivo::platform {

namespace {

// ProcessPrng is the system's own generator behind every other random API; it is exported only by
// name (no import library), so it is looked up once. BCryptGenRandom stands in where it is missing.
using ProcessPrngFn = BOOL(WINAPI*)(PBYTE, SIZE_T);

ProcessPrngFn process_prng() {
  static const ProcessPrngFn fn = []() -> ProcessPrngFn {
    // From the system folder only, so that no DLL of that name beside the program is loaded.
    HMODULE m = ::LoadLibraryExW(L"bcryptprimitives.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!m) return nullptr;
    FARPROC proc = ::GetProcAddress(m, "ProcessPrng");
    if (!proc) return nullptr;
    return reinterpret_cast<ProcessPrngFn>(reinterpret_cast<void (*)()>(proc));
  }();
  return fn;
}

[[noreturn]] void generator_failed() {
  std::fputs("operating system random number generator failed\n", stderr);
  std::abort();
}

}  // namespace

void os_random(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (ProcessPrngFn prng = process_prng()) {
    // Documented never to fail; a FALSE is still not taken as random bytes.
    if (!prng(out.data(), out.size())) generator_failed();
    return;
  }
  std::size_t done = 0;
  while (done < out.size()) {
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      generator_failed();
    done += n;
  }
}

}  // namespace carrivo::platform
