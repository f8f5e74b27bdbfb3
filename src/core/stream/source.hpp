// The byte source under the stream reader: a length and exact byte-range reads. A whole file in
// memory provides it here; the server's ranged reader provides it for stored backups.
#pragma once

#include <cstdint>
#include <span>

#include "platform/io_error.hpp"

namespace carrivo::stream {

class BlobSource {
 public:
  virtual ~BlobSource() = default;
  virtual platform::IoResult<std::uint64_t> total_len() = 0;
  // Reads the range [offset, offset + out.size()) into `out` and returns how many bytes the source
  // had for it; a count other than out.size() (it never writes more than out.size()) is damage.
  virtual platform::IoResult<std::uint64_t> read_range(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
  // The reader's next read_range, told while it works on the current one, so that a source that
  // can fetch it meanwhile may start. Only a hint: the read still comes, and a source may ignore it.
  virtual void read_ahead(std::uint64_t offset, std::uint64_t length) {
    (void)offset;
    (void)length;
  }
};

// A whole backup file held in memory (borrowed: the bytes must outlive the source).
class MemorySource final : public BlobSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  platform::IoResult<std::uint64_t> total_len() override { return bytes_.size(); }
  // A range that overflows or passes the end is UnexpectedEof "range out of bounds".
  platform::IoResult<std::uint64_t> read_range(std::uint64_t offset, std::span<std::uint8_t> out) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace carrivo::stream
