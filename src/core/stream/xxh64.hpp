// XXH64, the hash of a zstd frame's content checksum (its low 32 bits), taken in pieces. Written
// here because zstd keeps its own copy to itself and none of our libraries has it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace carrivo::stream {

class Xxh64 {
 public:
  explicit Xxh64(std::uint64_t seed = 0);
  void update(std::span<const std::uint8_t> bytes);
  std::uint64_t digest() const;

 private:
  std::array<std::uint64_t, 4> acc_{};
  std::uint64_t seed_ = 0;
  std::uint64_t total_ = 0;
  std::array<std::uint8_t, 32> stripe_{};  // the start of a stripe not yet taken
  std::size_t held_ = 0;
};

}  // namespace carrivo::stream
