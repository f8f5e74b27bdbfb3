/*
 * Collects bytes in memory, or gathers small file writes in one buffer that goes out when the next
 * block does not fit, on flush, on hand-over or at destruction.
 */
#include "core/stream/sink.hpp"

#include <cstring>

namespace carrivo::stream {

platform::IoStatus MemorySink::write_all(std::span<const std::uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return {};
}

FileSink::FileSink(platform::fs::File file) : file_(std::move(file)) { buffer_.reserve(BUFFER_SIZE); }

FileSink::~FileSink() {
  if (file_.is_open()) (void)flush();
}

platform::IoStatus FileSink::write_all(std::span<const std::uint8_t> bytes) {
  // With 1048000 bytes held, 576 more still fit; 577 force a flush first, which keeps the file in
  // call order.
  if (buffer_.size() + bytes.size() <= BUFFER_SIZE) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  if (auto st = flush(); !st) return st;
  // A block as large as the buffer gains nothing from a copy.
  if (bytes.size() >= BUFFER_SIZE) return file_.write_all(bytes);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

platform::IoStatus FileSink::flush() {
  if (buffer_.empty()) return {};
  auto st = file_.write_all(buffer_);
  // Emptied even after a failed write, so a later flush does not send the same bytes again.
  buffer_.clear();
  return st;
}

platform::IoResult<platform::fs::File> FileSink::into_file() {
  if (auto st = flush(); !st) return std::unexpected(st.error());
  return std::move(file_);
}

}  // namespace carrivo::stream
