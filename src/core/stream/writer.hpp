// Turns the archive bytes of one backup into one encrypted backup file in a single forward pass:
// header at creation, 1 MiB sealed chunks of the zstd frame as they accumulate, then the final chunk,
// the sealed manifest and the trailer.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "core/manifest/manifest_error.hpp"
#include "core/stream/format.hpp"
#include "core/stream/sink.hpp"
#include "core/stream/stream_error.hpp"

namespace carrivo::stream {

// The manifest's compact JSON, or the manifest's error of why it could not be built.
using ManifestResult = std::expected<std::string, manifest::ManifestError>;
// Called once by finish_stream with the final data chunk count and archive length.
using ManifestProducer = std::function<ManifestResult(std::uint32_t data_chunk_count, std::uint64_t archive_len)>;

// The manifest producer failed. The file was still completed, around an empty manifest, so that it
// is whole; the caller must not use it as a backup.
struct ManifestFailure {
  manifest::ManifestError error;
};

using FinishError = std::variant<StreamError, ManifestFailure>;
std::string finish_error_message(const FinishError& e);

struct WriterState;

class StreamWriter final : public ByteSink {
 public:
  StreamWriter(StreamWriter&&) noexcept;
  StreamWriter& operator=(StreamWriter&&) noexcept;
  ~StreamWriter() override;  // an unfinished writer wipes its key copy and leaves a partial file

  // Compresses all the bytes into the frame, sealing full chunks into the sink as they form.
  platform::IoStatus write_archive_bytes(std::span<const std::uint8_t> bytes);
  platform::IoStatus write_all(std::span<const std::uint8_t> bytes) override {
    return write_archive_bytes(bytes);
  }

  std::uint64_t archive_len() const;
  // The manifest key copy this writer holds (all zeros once finished).
  std::span<const std::uint8_t, 32> held_manifest_key() const;

 private:
  friend std::expected<StreamWriter, StreamError> create_stream_writer(ByteSink& sink,
                                                                       const StreamKeys& keys);
  friend std::expected<void, FinishError> finish_stream(StreamWriter&& writer,
                                                        const ManifestProducer& produce);
  explicit StreamWriter(std::unique_ptr<WriterState> state);
  std::unique_ptr<WriterState> state_;
};

// Writes the header into `sink` and returns a writer ready for archive bytes. The writer borrows the
// sink: it must outlive the writer, and it holds the whole file once finish_stream succeeds.
std::expected<StreamWriter, StreamError> create_stream_writer(ByteSink& sink, const StreamKeys& keys);

// Ends the frame, seals the final data chunk, calls `produce`, writes the sealed manifest and the
// trailer and flushes the sink. A writer is finished once; the manifest key copy is wiped on every
// way out.
std::expected<void, FinishError> finish_stream(StreamWriter&& writer, const ManifestProducer& produce);

}  // namespace carrivo::stream
