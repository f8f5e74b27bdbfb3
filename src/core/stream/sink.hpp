// Byte sinks with write-all behaviour: where the stream writer puts the backup file and where the
// stream reader puts the archive.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/fs.hpp"
#include "platform/io_error.hpp"

namespace carrivo::stream {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Takes all the bytes or fails.
  virtual platform::IoStatus write_all(std::span<const std::uint8_t> bytes) = 0;
  // Hands buffered bytes on to where they go.
  virtual platform::IoStatus flush() { return {}; }
};

// A growable buffer in memory.
class MemorySink final : public ByteSink {
 public:
  platform::IoStatus write_all(std::span<const std::uint8_t> bytes) override;
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A file behind a 1 MiB write buffer. Released unflushed, it flushes what it holds (errors ignored)
// and closes the file.
class FileSink final : public ByteSink {
 public:
  static constexpr std::size_t BUFFER_SIZE = 1048576;

  explicit FileSink(platform::fs::File file);
  ~FileSink() override;
  FileSink(FileSink&&) noexcept = default;
  FileSink& operator=(FileSink&&) = delete;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  platform::IoStatus write_all(std::span<const std::uint8_t> bytes) override;
  platform::IoStatus flush() override;
  // The file; flush first for it to hold every byte written.
  platform::fs::File& file() { return file_; }
  // Flushes and hands the file over; the sink is empty afterwards.
  platform::IoResult<platform::fs::File> into_file();

 private:
  platform::fs::File file_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace carrivo::stream
