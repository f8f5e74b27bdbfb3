/*
 * Serves ranges by copying from the borrowed span, all or nothing: a refused range leaves `out`
 * untouched.
 */
#include "core/stream/source.hpp"

#include <cstring>
#include <limits>

namespace carrivo::stream {

platform::IoResult<std::uint64_t> MemorySource::read_range(std::uint64_t offset,
                                                           std::span<std::uint8_t> out) {
  const std::uint64_t len = out.size();
  // The first test keeps the sum from wrapping: offset 2^64 - 8 with len 16 would give 8 and could
  // pass.
  if (offset > std::numeric_limits<std::uint64_t>::max() - len || offset + len > bytes_.size())
    return std::unexpected(
        platform::IoError::of_kind(platform::IoKind::UnexpectedEof, "range out of bounds"));
  if (len) std::memcpy(out.data(), bytes_.data() + offset, len);
  return len;
}

}  // namespace carrivo::stream
