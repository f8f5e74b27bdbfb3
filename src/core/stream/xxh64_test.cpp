#include "core/stream/xxh64.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "core/stream/test_support.hpp"
#include "support/pseudo_random.hpp"

namespace carrivo::stream {
namespace {

// The content checksum that zstd itself writes at the end of a frame: the low 32 bits of XXH64.
std::uint32_t zstd_checksum(std::span<const std::uint8_t> data) {
  const testing::Bytes frame = testing::zstd_frame(data);
  std::uint32_t sum = 0;
  if (frame.size() >= 4) std::memcpy(&sum, frame.data() + frame.size() - 4, 4);
  return sum;
}

TEST(Xxh64, MatchesZstdsChecksumForEveryTailLengthAndAnyCut) {
  // The hash of nothing, from the algorithm's description.
  EXPECT_EQ(Xxh64().digest(), 0xEF46DB3751D8E999ULL);
  const testing::Bytes data = testing::pseudo_random_bytes(70000, 3);
  for (std::size_t len : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{7}, std::size_t{8},
                          std::size_t{31}, std::size_t{32}, std::size_t{33}, std::size_t{63}, std::size_t{100},
                          std::size_t{4099}, data.size()}) {
    const std::span<const std::uint8_t> d(data.data(), len);
    const std::uint32_t expected = zstd_checksum(d);
    Xxh64 whole;
    whole.update(d);
    EXPECT_EQ(static_cast<std::uint32_t>(whole.digest()), expected) << len;
    // In pieces that end inside a stripe, on its edge, and across several.
    for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{32}, std::size_t{45}}) {
      Xxh64 cut;
      for (std::size_t at = 0; at < len; at += piece) cut.update(d.subspan(at, std::min(piece, len - at)));
      EXPECT_EQ(cut.digest(), whole.digest()) << len << " in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace carrivo::stream
