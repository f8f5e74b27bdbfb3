// Deterministic bytes for tests, fuzz targets and benchmarks: the same seed gives the same bytes on
// every machine (xorshift64), so that a failure can be replayed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace carrivo::testing {

inline std::vector<std::uint8_t> pseudo_random_bytes(std::size_t n, std::uint64_t seed) {
  std::vector<std::uint8_t> out(n);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// The same bytes as text (file contents, request bodies).
inline std::string pseudo_random_text(std::size_t n, std::uint64_t seed) {
  const std::vector<std::uint8_t> bytes = pseudo_random_bytes(n, seed);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace carrivo::testing
