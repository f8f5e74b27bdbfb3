#include "core/stream/reader.hpp"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_forceIgnoreChecksum
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/stream/xxh64.hpp"

namespace carrivo::stream {

namespace {

struct DctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
using Dctx = std::unique_ptr<ZSTD_DCtx, DctxFree>;

platform::IoError zstd_error(std::size_t code) { return platform::IoError::other(ZSTD_getErrorName(code)); }
platform::IoError incomplete_frame() {
  return platform::IoError::of_kind(platform::IoKind::UnexpectedEof, "incomplete frame");
}

std::expected<Dctx, StreamError> new_decoder() {
  Dctx d(ZSTD_createDCtx());
  if (!d)
    return std::unexpected(StreamError::from_io(platform::IoError::other("cannot create the zstd decoder")));
  return d;
}

// Decodes the first frame of `in` (bytes after it are not looked at) into at most
// MANIFEST_MAX_BYTES + 1 bytes.
std::expected<std::string, StreamError> decompress_manifest(std::span<const std::uint8_t> in) {
  auto dctx = new_decoder();
  if (!dctx) return std::unexpected(dctx.error());
  constexpr std::size_t cap = MANIFEST_MAX_BYTES + 1;
  std::string out;
  out.resize(std::min<std::size_t>(cap, std::max<std::size_t>(65536, in.size() * 4)));
  std::size_t produced = 0;
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  for (;;) {
    if (produced == out.size()) out.resize(std::min(cap, out.size() * 2));
    ZSTD_outBuffer ob{out.data(), out.size(), produced};
    const std::size_t r = ZSTD_decompressStream(dctx->get(), &ob, &ib);
    if (ZSTD_isError(r)) return std::unexpected(StreamError::from_io(zstd_error(r)));
    produced = ob.pos;
    if (produced > MANIFEST_MAX_BYTES) return std::unexpected(StreamError::too_large("manifest"));
    if (r == 0) break;
    if (ib.pos == ib.size && ob.pos < ob.size)
      return std::unexpected(StreamError::from_io(incomplete_frame()));
  }
  out.resize(produced);
  out.shrink_to_fit();
  return out;
}

// One step of the data pass: the length of the chunk just opened, nothing once the final chunk is
// behind, or why the pass ends.
using ChunkStep = std::expected<std::optional<std::size_t>, StreamError>;

// The chunk side of one data pass: a window of sealed chunks read ahead, and the chunk sequence
// checks; opens the chunks in order into the caller's buffer.
class ChunkOpener {
 public:
  ChunkOpener(BlobSource& source, const OpenedBackup& opened, const Key& data_key, const NoncePrefix& prefix)
      : source_(source),
        position_(opened.data_start),
        end_(opened.data_end),
        expected_chunks_(opened.data_chunk_count),
        cipher_(data_key, prefix),
        ad_(opened.header_digest) {
    // A small backup gets small buffers.
    const std::uint64_t region = end_ - position_;
    window_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(region, READ_WINDOW_SIZE)));
    chunk_capacity_ = static_cast<std::size_t>(std::min<std::uint64_t>(region, CHUNK_SIZE));
  }

  // What a buffer for one opened chunk must hold.
  std::size_t chunk_capacity() const { return chunk_capacity_; }

  // Opens the next chunk into `out` (chunk_capacity() bytes).
  ChunkStep open_next(std::span<std::uint8_t> out) {
    if (final_seen_) return std::nullopt;
    const std::uint64_t remaining = end_ - position_;
    if (remaining <= TAG_LEN)
      return std::unexpected(StreamError::corrupt("data stream ends without a final chunk"));
    if (chunks_opened_ == expected_chunks_)
      return std::unexpected(StreamError::corrupt("more data chunks than the trailer states"));
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, SEALED_CHUNK_SIZE));
    if (window_.size() - window_pos_ < size) {
      // The old window is dropped, not extended: every read starts on a chunk boundary.
      window_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(remaining, READ_WINDOW_SIZE)));
      if (auto st = read_exact_range(source_, position_, window_); !st) return std::unexpected(st.error());
      window_pos_ = 0;
      const std::uint64_t next = position_ + window_.size();
      if (next < end_) source_.read_ahead(next, std::min<std::uint64_t>(end_ - next, READ_WINDOW_SIZE));
    }
    const bool last = remaining <= SEALED_CHUNK_SIZE;
    const std::size_t plain_len = size - TAG_LEN;
    if (auto st = open_chunk(cipher_, last, ad_, std::span(window_.data() + window_pos_, size),
                             out.first(plain_len));
        !st)
      return std::unexpected(st.error());
    window_pos_ += size;
    position_ += size;
    ++chunks_opened_;
    if (!last) return plain_len;
    final_seen_ = true;
    if (chunks_opened_ != expected_chunks_)
      return std::unexpected(StreamError::corrupt("data chunk count differs from the trailer"));
    return plain_len;
  }

 private:
  BlobSource& source_;
  std::uint64_t position_;
  std::uint64_t end_;
  std::vector<std::uint8_t> window_;
  std::size_t window_pos_ = 0;
  std::size_t chunk_capacity_ = 0;
  std::uint32_t chunks_opened_ = 0;
  std::uint32_t expected_chunks_;
  bool final_seen_ = false;
  ChunkCipher cipher_;
  Digest ad_;
};

// Runs a ChunkOpener on a worker thread of its own, up to kSlots chunks ahead of the decoder, so
// that reading and decryption go on beside decompression. The steps come out in order, so that the
// decoder meets every check exactly where it would have opened the chunk itself; the worker stops
// after the first error or the end. Only the worker calls the source while it runs.
class ChunksAhead {
 public:
  static constexpr std::size_t kSlots = 2;

  explicit ChunksAhead(ChunkOpener& opener) : opener_(opener) {
    for (Slot& slot : slots_) slot.buffer.resize(opener.chunk_capacity());
  }
  ~ChunksAhead() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
  }
  ChunksAhead(const ChunksAhead&) = delete;
  ChunksAhead& operator=(const ChunksAhead&) = delete;

  // False when no thread can be had; the opener is then untouched.
  bool start() {
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // The next step; an opened chunk's bytes are swapped into `into`, whose old buffer the worker
  // fills next.
  ChunkStep next(SecretBuffer& into) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return filled_ > 0 || ended_; });
    if (filled_ == 0) return std::nullopt;  // not reached: the decoder stops at the last step
    Slot& slot = slots_[head_];
    ChunkStep step = std::move(slot.step);
    if (step && *step) std::swap(into, slot.buffer);
    head_ = (head_ + 1) % kSlots;
    --filled_;
    lock.unlock();
    changed_.notify_all();
    return step;
  }

 private:
  struct Slot {
    SecretBuffer buffer;
    ChunkStep step = std::nullopt;
  };

  void run() {
    for (;;) {
      std::size_t at = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stop_ || filled_ < kSlots; });
        if (stop_) break;
        at = (head_ + filled_) % kSlots;
      }
      // The free slot is the worker's alone until it is counted as filled.
      Slot& slot = slots_[at];
      ChunkStep step = opener_.open_next(slot.buffer.span());
      const bool stops = !step || !*step;
      {
        const std::lock_guard lock(mutex_);
        slot.step = std::move(step);
        ++filled_;
      }
      changed_.notify_all();
      if (stops) break;
    }
    {
      const std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }

  ChunkOpener& opener_;
  std::array<Slot, kSlots> slots_;
  std::size_t head_ = 0;
  std::size_t filled_ = 0;
  bool stop_ = false;
  bool ended_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread worker_;
};

// The decoder's side of one data pass: the chunk opened last and how much of it was used. A data
// stream of more than one chunk is opened on a worker thread ahead of the decoder.
class DataChunkReader {
 public:
  DataChunkReader(BlobSource& source, const OpenedBackup& opened, const Key& data_key,
                  const NoncePrefix& prefix)
      : opener_(source, opened, data_key, prefix) {
    chunk_.resize(opener_.chunk_capacity());
    if (opened.data_chunk_count > 1) {
      ahead_ = std::make_unique<ChunksAhead>(opener_);
      if (!ahead_->start()) ahead_.reset();
    }
  }

  // Opens the next chunk; false once the final chunk is behind.
  std::expected<bool, StreamError> next_data_chunk() {
    ChunkStep step = ahead_ ? ahead_->next(chunk_) : opener_.open_next(chunk_.span());
    if (!step) return std::unexpected(std::move(step.error()));
    if (!*step) return false;
    chunk_len_ = **step;
    chunk_pos_ = 0;
    return true;
  }

  // The decoder's input side: the unconsumed rest of the current chunk, opening the next one when
  // it is used up. An error leaves as an I/O error, as the decoder's own input errors do.
  platform::IoResult<std::span<const std::uint8_t>> fill_buf() {
    if (chunk_pos_ == chunk_len_) {
      auto more = next_data_chunk();
      if (!more) return std::unexpected(to_io_error(std::move(more.error())));
      if (!*more) return std::span<const std::uint8_t>{};
    }
    return std::span<const std::uint8_t>(chunk_.data() + chunk_pos_, chunk_len_ - chunk_pos_);
  }
  std::span<const std::uint8_t> rest() const {
    return std::span<const std::uint8_t>(chunk_.data() + chunk_pos_, chunk_len_ - chunk_pos_);
  }
  void consume(std::size_t n) { chunk_pos_ += n; }
  bool chunk_unconsumed() const { return chunk_pos_ < chunk_len_; }

 private:
  ChunkOpener opener_;
  // Declared after the opener: it stops its worker before the opener goes.
  std::unique_ptr<ChunksAhead> ahead_;
  SecretBuffer chunk_;
  std::size_t chunk_len_ = 0;
  std::size_t chunk_pos_ = 0;
};

// The decompression of one data pass, one block at a time, with the checks of the frame's end and
// of the length.
class BlockDecoder {
 public:
  BlockDecoder(BlobSource& source, const OpenedBackup& opened, const Key& data_key, const NoncePrefix& prefix,
               Dctx dctx, std::uint64_t expected_len)
      : reader_(source, opened, data_key, prefix), dctx_(std::move(dctx)), expected_len_(expected_len) {}

  // Asks that the frame's content checksum be left to the caller, who hashes the blocks on another
  // thread: zstd's own hashing is a tenth of the decoder's work, and the decoder is the slowest
  // step of a pass. Taken up only for a frame that has a checksum; call before the first block.
  void leave_checksum_to_caller(bool yes) { checksum_to_caller_ = yes; }
  // The frame's content checksum, once the frame has ended, when it was left to the caller.
  std::optional<std::uint32_t> frame_checksum() const {
    if (!checksum_deferred_ || !frame_ended_) return std::nullopt;
    return tail_;
  }

  // Fills the front of `out` with the next archive bytes and returns how many; 0 once the stream
  // has ended and passed every end check. A block is returned only when it keeps the archive within
  // its length, and nothing is returned after an error.
  std::expected<std::size_t, StreamError> next(std::span<std::uint8_t> out) {
    if (checksum_to_caller_) {
      checksum_to_caller_ = false;
      if (auto st = defer_checksum(); !st) return std::unexpected(std::move(st.error()));
    }
    if (!frame_ended_) {
      ZSTD_outBuffer ob{out.data(), out.size(), 0};
      while (ob.pos < ob.size) {
        const auto in = reader_.rest();
        ZSTD_inBuffer ib{in.data(), in.size(), 0};
        const std::size_t r = ZSTD_decompressStream(dctx_.get(), &ob, &ib);
        if (ZSTD_isError(r)) return std::unexpected(stream_error_from_io(zstd_error(r)));
        if (checksum_deferred_) keep_tail(in.first(ib.pos));
        reader_.consume(ib.pos);
        if (r == 0) {
          frame_ended_ = true;
          break;
        }
        // Input is fetched only when the decoder has used all it was given and still has room to
        // fill, so no chunk is opened past the end of the frame before the end checks.
        if (ib.pos == ib.size && ob.pos < ob.size) {
          auto more = reader_.fill_buf();
          if (!more) return std::unexpected(stream_error_from_io(std::move(more.error())));
          if (more->empty()) return std::unexpected(stream_error_from_io(incomplete_frame()));
        }
      }
      if (ob.pos > 0) {
        total_ += ob.pos;
        if (total_ > expected_len_) return std::unexpected(StreamError::length_mismatch(expected_len_, total_));
        return ob.pos;
      }
    }
    if (total_ != expected_len_) return std::unexpected(StreamError::length_mismatch(expected_len_, total_));
    if (reader_.chunk_unconsumed())
      return std::unexpected(StreamError::corrupt("trailing data after the zstd frame"));
    auto further = reader_.next_data_chunk();
    if (!further) return std::unexpected(further.error());
    if (*further) return std::unexpected(StreamError::corrupt("trailing data after the zstd frame"));
    return 0;
  }

 private:
  // Looks at the frame's header in the first chunk: a single frame with a checksum has zstd skip it,
  // and the decoder keeps the frame's last four bytes, which are the checksum, for the caller.
  std::expected<void, StreamError> defer_checksum() {
    auto first = reader_.fill_buf();
    if (!first) return std::unexpected(stream_error_from_io(std::move(first.error())));
    ZSTD_frameHeader header{};
    if (ZSTD_getFrameHeader(&header, first->data(), first->size()) != 0 || header.frameType != ZSTD_frame ||
        !header.checksumFlag)
      return {};
    if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx_.get(), ZSTD_d_forceIgnoreChecksum, ZSTD_d_ignoreChecksum)))
      return {};
    checksum_deferred_ = true;
    return {};
  }

  void keep_tail(std::span<const std::uint8_t> consumed) {
    for (std::uint8_t b : consumed.last(std::min<std::size_t>(consumed.size(), 4)))
      tail_ = (tail_ >> 8) | (static_cast<std::uint32_t>(b) << 24);
  }

  DataChunkReader reader_;
  Dctx dctx_;
  std::uint64_t expected_len_;
  std::uint64_t total_ = 0;
  bool frame_ended_ = false;
  bool checksum_to_caller_ = false;
  bool checksum_deferred_ = false;
  std::uint32_t tail_ = 0;  // the last four bytes of the frame read so far, little-endian
};

// Runs a BlockDecoder on a worker thread, up to kSlots blocks ahead of the writer, and hashes the
// blocks for the frame's checksum on a second one. The blocks come out in order and the pass's
// result after the last of them, so that the writer sees exactly what it would have seen decoding
// itself: every block before the failure that ends the pass, none after it; a checksum that does
// not match fails the pass after its last block, as zstd's own check does. Only the worker touches
// the decoder while it runs.
class BlocksAhead {
 public:
  static constexpr std::size_t kSlots = 4;

  explicit BlocksAhead(BlockDecoder& decoder) : decoder_(decoder) {
    for (Slot& slot : slots_) slot.buffer.resize(DECOMPRESSED_BLOCK_SIZE);
  }
  ~BlocksAhead() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
    if (hasher_.joinable()) hasher_.join();
  }
  BlocksAhead(const BlocksAhead&) = delete;
  BlocksAhead& operator=(const BlocksAhead&) = delete;

  // False when no thread can be had for the decoder; the decoder is then untouched. Without a
  // second thread zstd checks the checksum itself.
  bool start() {
    try {
      hasher_ = std::thread([this] { hash(); });
      decoder_.leave_checksum_to_caller(true);
    } catch (const std::system_error&) {
      hashing_ = false;
    }
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      decoder_.leave_checksum_to_caller(false);  // it decodes on the caller's thread, checks and all
      return false;
    }
    return true;
  }

  // Hands every block to `write` in order, then returns the pass's result; the first failed write
  // ends it with that failure.
  template <typename Write>
  std::expected<void, StreamError> drain(Write& write) {
    for (;;) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return written_ < produced_ || ended_; });
      if (written_ == produced_) return finish(lock);
      Slot& slot = slots_[written_ % kSlots];
      lock.unlock();
      // A filled slot is only read until both the writer and the hasher are done with it.
      auto st = write(std::span<const std::uint8_t>(slot.buffer.data(), slot.len));
      if (!st) return st;
      lock.lock();
      ++written_;
      lock.unlock();
      changed_.notify_all();
    }
  }

 private:
  struct Slot {
    SecretBuffer buffer;
    std::size_t len = 0;
  };

  // The slots that the writer and the hasher are both done with.
  std::uint64_t freed() const { return hashing_ ? std::min(written_, hashed_) : written_; }

  // After the last block: the decoder's result, then the checksum's, once every block is hashed.
  std::expected<void, StreamError> finish(std::unique_lock<std::mutex>& lock) {
    if (!result_) return std::move(result_);
    const std::optional<std::uint32_t> expected = decoder_.frame_checksum();
    if (!hashing_ || !expected) return {};
    changed_.wait(lock, [this] { return hashed_ == produced_; });
    if (static_cast<std::uint32_t>(hash_.digest()) != *expected)
      return std::unexpected(
          stream_error_from_io(platform::IoError::other(ZSTD_getErrorString(ZSTD_error_checksum_wrong))));
    return {};
  }

  void run() {
    std::expected<void, StreamError> result;
    for (;;) {
      std::size_t at = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stop_ || produced_ - freed() < kSlots; });
        if (stop_) return;
        at = produced_ % kSlots;
      }
      // The free slot is the worker's alone until it is counted as filled.
      Slot& slot = slots_[at];
      auto produced = decoder_.next(slot.buffer.span());
      if (!produced) {
        result = std::unexpected(std::move(produced.error()));
        break;
      }
      if (*produced == 0) break;
      slot.len = *produced;
      {
        const std::lock_guard lock(mutex_);
        ++produced_;
      }
      changed_.notify_all();
    }
    {
      const std::lock_guard lock(mutex_);
      result_ = std::move(result);
      ended_ = true;
    }
    changed_.notify_all();
  }

  void hash() {
    for (;;) {
      std::size_t at = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stop_ || hashed_ < produced_ || ended_; });
        if (stop_ || hashed_ == produced_) return;
        at = hashed_ % kSlots;
      }
      const Slot& slot = slots_[at];
      hash_.update(std::span<const std::uint8_t>(slot.buffer.data(), slot.len));
      {
        const std::lock_guard lock(mutex_);
        ++hashed_;
      }
      changed_.notify_all();
    }
  }

  BlockDecoder& decoder_;
  std::array<Slot, kSlots> slots_;
  // Blocks counted from the start of the pass: decoded, written, hashed.
  std::uint64_t produced_ = 0, written_ = 0, hashed_ = 0;
  bool hashing_ = true;
  bool stop_ = false;
  bool ended_ = false;
  std::expected<void, StreamError> result_;
  Xxh64 hash_;  // the hasher's alone until it has counted every block
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread hasher_;
  std::thread worker_;
};

std::expected<std::pair<NoncePrefix, Digest>, StreamError> read_header(BlobSource& source) {
  HeaderBytes header;
  if (auto st = read_exact_range(source, 0, header); !st) return std::unexpected(st.error());
  auto prefix = parse_header(header);
  if (!prefix) return std::unexpected(prefix.error());
  return std::pair{*prefix, header_digest(header)};
}

}  // namespace

std::expected<void, StreamError> read_exact_range(BlobSource& source, std::uint64_t offset,
                                                  std::span<std::uint8_t> out) {
  auto got = source.read_range(offset, out);
  if (!got) return std::unexpected(StreamError::from_io(std::move(got.error())));
  if (*got != out.size()) return std::unexpected(StreamError::corrupt("short range read"));
  return {};
}

std::expected<OpenedBackup, StreamError> open_backup_stream(BlobSource& source, const StreamKeys& keys) {
  auto file_len = source.total_len();
  if (!file_len) return std::unexpected(StreamError::from_io(std::move(file_len.error())));
  if (*file_len < MIN_FILE_LEN) return std::unexpected(StreamError::corrupt("file too short"));

  auto header = read_header(source);
  if (!header) return std::unexpected(header.error());
  const Digest digest = header->second;

  TrailerBytes trailer_bytes;
  if (auto st = read_exact_range(source, *file_len - TRAILER_LEN, trailer_bytes); !st)
    return std::unexpected(st.error());
  auto trailer = parse_trailer(trailer_bytes, *file_len);
  if (!trailer) return std::unexpected(trailer.error());

  // manifest_len is at most MANIFEST_MAX_BYTES here, so the region fits in memory.
  const auto region_len = static_cast<std::size_t>(trailer->manifest_len);
  std::vector<std::uint8_t> region(region_len);
  if (auto st = read_exact_range(source, trailer->manifest_offset, region); !st)
    return std::unexpected(st.error());

  const ManifestAd ad = manifest_associated_data(digest, trailer->manifest_offset, trailer->manifest_len,
                                                 trailer->manifest_nonce_prefix, trailer->data_chunk_count);
  ChunkCipher cipher(keys.manifest_key, trailer->manifest_nonce_prefix);
  const std::size_t pieces = (region_len + SEALED_CHUNK_SIZE - 1) / SEALED_CHUNK_SIZE;
  std::vector<std::uint8_t> plain;
  plain.reserve(region_len);
  for (std::size_t i = 0; i < pieces; ++i) {
    const std::size_t from = i * SEALED_CHUNK_SIZE;
    const std::size_t size = std::min(region_len - from, SEALED_CHUNK_SIZE);
    if (size < TAG_LEN) return std::unexpected(StreamError::auth());
    const std::size_t at = plain.size();
    plain.resize(at + size - TAG_LEN);
    if (auto st = open_chunk(cipher, i + 1 == pieces, ad, std::span(region.data() + from, size),
                             std::span(plain.data() + at, size - TAG_LEN));
        !st)
      return std::unexpected(st.error());
  }
  region = {};

  auto json = decompress_manifest(plain);
  if (!json) return std::unexpected(json.error());

  OpenedBackup opened;
  opened.manifest_json = std::move(*json);
  opened.header_digest = digest;
  opened.data_start = HEADER_LEN;
  opened.data_end = trailer->manifest_offset;
  opened.data_chunk_count = trailer->data_chunk_count;
  return opened;
}

std::expected<void, StreamError> read_data_stream(BlobSource& source, const StreamKeys& keys,
                                                  const OpenedBackup& opened, std::uint64_t expected_len,
                                                  ByteSink& sink) {
  auto header = read_header(source);
  if (!header) return std::unexpected(header.error());
  if (header->second != opened.header_digest)
    return std::unexpected(StreamError::corrupt("header changed since the manifest was read"));
  if (opened.data_chunk_count == 0 || opened.data_end < opened.data_start)
    return std::unexpected(StreamError::corrupt("empty data stream"));

  auto dctx = new_decoder();
  if (!dctx) return std::unexpected(dctx.error());
  BlockDecoder decoder(source, opened, keys.data_key, header->first, std::move(*dctx), expected_len);

  auto write = [&sink](std::span<const std::uint8_t> block) -> std::expected<void, StreamError> {
    if (auto st = sink.write_all(block); !st) return std::unexpected(StreamError::from_io(std::move(st.error())));
    return {};
  };

  // A stream of more than one block is decoded on a worker, so that this thread only writes.
  if (expected_len > DECOMPRESSED_BLOCK_SIZE) {
    BlocksAhead ahead(decoder);
    if (ahead.start()) return ahead.drain(write);
  }
  SecretBuffer block;
  block.resize(DECOMPRESSED_BLOCK_SIZE);
  for (;;) {
    auto produced = decoder.next(block.span());
    if (!produced) return std::unexpected(std::move(produced.error()));
    if (*produced == 0) return {};
    if (auto st = write(std::span(block.data(), *produced)); !st) return st;
  }
}

}  // namespace carrivo::stream
