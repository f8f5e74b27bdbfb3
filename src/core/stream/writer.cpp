#include "core/stream/writer.hpp"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace carrivo::stream {

namespace {

// Compressed bytes waiting to be sealed: one full chunk plus room for the compressor to write
// straight into the buffer, so that its output is never copied through a staging buffer.
constexpr std::size_t PLAIN_CAPACITY = 1310720;
// What the compressor may write per call; with PLAIN_CAPACITY this always fits after sealing.
constexpr std::size_t COMPRESS_WINDOW = PLAIN_CAPACITY - CHUNK_SIZE;
constexpr int ZSTD_LEVEL = 3;
// zstd's own worker threads compress the frame in jobs of this size while the caller's thread packs
// and the ChunkSealer below seals and writes. The count and the size bound the writer's memory (each
// worker holds its job's input, its output and its tables: about 6 MiB, 30 MiB for five, measured);
// 1.5 MiB jobs cost about 1% of the ratio against one thread. The frame stays one ordinary frame.
constexpr int MAX_WORKERS = 5;
constexpr std::size_t JOB_SIZE = 1536u << 10;

platform::IoError zstd_error(std::size_t code) { return platform::IoError::other(ZSTD_getErrorName(code)); }

// Level 3 with the content checksum, no dictionary.
platform::IoStatus configure(ZSTD_CCtx* cctx) {
  if (!cctx) return std::unexpected(platform::IoError::other("cannot create the zstd compressor"));
  if (auto r = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, ZSTD_LEVEL); ZSTD_isError(r))
    return std::unexpected(zstd_error(r));
  if (auto r = ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1); ZSTD_isError(r))
    return std::unexpected(zstd_error(r));
  return {};
}

// True when the workers are on. A zstd without thread support refuses the worker count: the frame is
// then compressed on the caller's thread, in the same format.
bool add_workers(ZSTD_CCtx* cctx) {
  const unsigned cores = std::thread::hardware_concurrency();
  const int workers = std::clamp(static_cast<int>(cores), 1, MAX_WORKERS);
  if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, workers))) return false;
  if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_jobSize, static_cast<int>(JOB_SIZE)))) {
    (void)ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, 0);
    return false;
  }
  return true;
}

struct CctxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
using Cctx = std::unique_ptr<ZSTD_CCtx, CctxFree>;

}  // namespace

std::string finish_error_message(const FinishError& e) {
  if (const auto* s = std::get_if<StreamError>(&e)) return s->message();
  return std::get<ManifestFailure>(e).error.message();
}

// Seals full data chunks and writes them into the sink on a thread of its own, in the order they
// were handed over, while the caller's thread goes on reading files and feeding the compressor. It
// holds at most kQueued chunks; the first failure stops it, and every later chunk is dropped, so
// that the frame has a hole and the failure is reported by the next hand-over or by drain().
class ChunkSealer {
 public:
  static constexpr std::size_t kQueued = 1;

  ChunkSealer(ByteSink& sink, ChunkCipher& cipher, const Digest& ad) : sink_(sink), cipher_(cipher), ad_(ad) {
    sealed_.resize(SEALED_CHUNK_SIZE);
    for (SecretBuffer& b : free_) b.resize(PLAIN_CAPACITY);
    free_count_ = kQueued;
  }
  ~ChunkSealer() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
  }
  ChunkSealer(const ChunkSealer&) = delete;
  ChunkSealer& operator=(const ChunkSealer&) = delete;

  // False when no thread can be had: the caller then seals on its own thread.
  bool start() {
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // Hands over the first CHUNK_SIZE bytes of `plain` (of `filled` bytes) and gives back, in
  // `plain`, a buffer that starts with the rest.
  platform::IoStatus hand_over(SecretBuffer& plain, std::size_t filled) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return free_count_ > 0 || failed_; });
    if (failed_) return std::unexpected(*failed_);
    SecretBuffer next = std::move(free_[--free_count_]);
    lock.unlock();
    // The chunk is the caller's until it is queued.
    std::memcpy(next.data(), plain.data() + CHUNK_SIZE, filled - CHUNK_SIZE);
    lock.lock();
    queue_[(head_ + queued_) % kQueued] = std::move(plain);
    ++queued_;
    lock.unlock();
    changed_.notify_all();
    plain = std::move(next);
    return {};
  }

  // Waits until every chunk handed over is in the sink: then the cipher and the counts are the
  // caller's again.
  platform::IoStatus drain() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return (queued_ == 0 && !busy_) || failed_; });
    if (failed_) return std::unexpected(*failed_);
    return {};
  }

  std::uint64_t sealed_len() const { return sealed_len_; }
  std::uint32_t chunk_count() const { return chunk_count_; }

 private:
  void run() {
    for (;;) {
      SecretBuffer chunk;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stop_ || queued_ > 0; });
        if (stop_) return;
        chunk = std::move(queue_[head_]);
        head_ = (head_ + 1) % kQueued;
        --queued_;
        busy_ = true;
      }
      std::optional<platform::IoError> failure;
      if (!seal_chunk(cipher_, false, ad_, std::span(chunk.data(), CHUNK_SIZE), sealed_.span())) {
        failure = platform::IoError::other("encryption failed (chunk counter exhausted)");
      } else if (auto st = sink_.write_all(sealed_.span()); !st) {
        failure = st.error();
      }
      {
        const std::lock_guard lock(mutex_);
        if (!failure) {
          sealed_len_ += SEALED_CHUNK_SIZE;
          ++chunk_count_;
        }
        free_[free_count_++] = std::move(chunk);
        busy_ = false;
        if (failure) failed_ = std::move(failure);
      }
      changed_.notify_all();
      if (failure) return;
    }
  }

  ByteSink& sink_;
  ChunkCipher& cipher_;
  const Digest& ad_;
  SecretBuffer sealed_;
  std::array<SecretBuffer, kQueued> queue_;
  std::array<SecretBuffer, kQueued> free_;
  std::size_t head_ = 0;
  std::size_t queued_ = 0;
  std::size_t free_count_ = 0;
  bool busy_ = false;
  bool stop_ = false;
  std::optional<platform::IoError> failed_;
  std::uint64_t sealed_len_ = 0;
  std::uint32_t chunk_count_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread worker_;
};

// The writer proper (compressor and chunk writer), kept behind a pointer so that a StreamWriter can
// be moved while its buffers stay put.
struct WriterState {
  WriterState(ByteSink& s, const StreamKeys& keys, const NoncePrefix& prefix, const Digest& digest)
      : sink(s),
        data_ad(digest),
        header_digest(digest),
        data_cipher(keys.data_key, prefix),
        manifest_key(keys.manifest_key.clone()) {
    plain.resize(PLAIN_CAPACITY);
    sealed.resize(SEALED_CHUNK_SIZE);
  }

  // The compressor's output side: seals every full chunk once more than one chunk is waiting, so
  // that the final chunk is never empty.
  platform::IoStatus seal_full_chunks() {
    if (sealer) {
      while (filled >= CHUNK_SIZE + 1) {
        if (auto st = sealer->hand_over(plain, filled); !st) return st;
        filled -= CHUNK_SIZE;
      }
      return {};
    }
    std::size_t start = 0;
    while (filled - start >= CHUNK_SIZE + 1) {
      if (!seal_chunk(data_cipher, false, data_ad, std::span(plain.data() + start, CHUNK_SIZE),
                      sealed.span()))
        return std::unexpected(platform::IoError::other("encryption failed (chunk counter exhausted)"));
      if (auto st = sink.write_all(sealed.span()); !st) return st;
      sealed_data_len += SEALED_CHUNK_SIZE;
      ++data_chunk_count;
      start += CHUNK_SIZE;
    }
    if (start) {
      std::memmove(plain.data(), plain.data() + start, filled - start);
      filled -= start;
    }
    return {};
  }

  // Runs the compressor over `in` (empty when ending the frame) until it has taken all of it.
  platform::IoStatus compress(std::span<const std::uint8_t> in, ZSTD_EndDirective mode) {
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    for (;;) {
      ZSTD_outBuffer ob{plain.data() + filled, COMPRESS_WINDOW, 0};
      const std::size_t r = ZSTD_compressStream2(cctx.get(), &ob, &ib, mode);
      if (ZSTD_isError(r)) return std::unexpected(zstd_error(r));
      filled += ob.pos;
      if (auto st = seal_full_chunks(); !st) return st;
      const bool done = mode == ZSTD_e_continue ? ib.pos == ib.size : r == 0;
      if (done) return {};
    }
  }

  ByteSink& sink;
  Digest data_ad;
  Digest header_digest;
  ChunkCipher data_cipher;
  Key manifest_key;
  Cctx cctx;
  bool workers = false;
  SecretBuffer plain;
  std::size_t filled = 0;
  SecretBuffer sealed;
  std::uint64_t sealed_data_len = 0;
  std::uint32_t data_chunk_count = 0;
  std::uint64_t archive_len = 0;
  bool finished = false;
  // A write that failed part-way leaves a frame with a hole: such a writer must never get a trailer.
  std::optional<platform::IoError> failed;
  // Last, so that its thread is stopped before anything it uses goes.
  std::unique_ptr<ChunkSealer> sealer;
};

StreamWriter::StreamWriter(std::unique_ptr<WriterState> state) : state_(std::move(state)) {}
StreamWriter::StreamWriter(StreamWriter&&) noexcept = default;
StreamWriter& StreamWriter::operator=(StreamWriter&&) noexcept = default;
StreamWriter::~StreamWriter() = default;

std::uint64_t StreamWriter::archive_len() const { return state_->archive_len; }

std::span<const std::uint8_t, 32> StreamWriter::held_manifest_key() const {
  return state_->manifest_key.span();
}

std::expected<StreamWriter, StreamError> create_stream_writer(ByteSink& sink, const StreamKeys& keys) {
  const NoncePrefix prefix = random_nonce_prefix();
  const HeaderBytes header = build_header(prefix);
  if (auto st = sink.write_all(header); !st) return std::unexpected(StreamError::from_io(st.error()));
  auto state = std::make_unique<WriterState>(sink, keys, prefix, header_digest(header));
  state->cctx.reset(ZSTD_createCCtx());
  if (auto st = configure(state->cctx.get()); !st) return std::unexpected(StreamError::from_io(st.error()));
  state->workers = add_workers(state->cctx.get());
  // Beside the compressor's own workers, sealing and writing is the one part of the work left on the
  // caller's thread that does not need it.
  if (state->workers) {
    state->sealer = std::make_unique<ChunkSealer>(sink, state->data_cipher, state->data_ad);
    if (!state->sealer->start()) {
      state->sealer.reset();
    } else {
      // The sealer has a buffer of its own until the finish.
      state->sealed = SecretBuffer();
    }
  }
  return StreamWriter(std::move(state));
}

platform::IoStatus StreamWriter::write_archive_bytes(std::span<const std::uint8_t> bytes) {
  WriterState& s = *state_;
  if (s.finished) invariant_failed("not finished");
  if (s.failed) return std::unexpected(*s.failed);
  if (bytes.empty()) return {};
  // Every piece, however large, leaves the workers running behind the caller: making the call wait
  // for its piece to be sealed would drain the workers on every large file and leave them idle while
  // the next one is read. zstd still blocks the call once all its jobs are taken, so memory stays at
  // the workers' jobs. A sink failure is reported by a later call or by finish_stream instead.
  const ZSTD_EndDirective mode = ZSTD_e_continue;
  if (auto st = s.compress(bytes, mode); !st) {
    s.failed = st.error();
    return st;
  }
  s.archive_len += bytes.size();
  return {};
}

namespace {

std::expected<void, FinishError> finish(WriterState& s, const ManifestProducer& produce) {
  auto io_fail = [](platform::IoError e) {
    return std::unexpected(FinishError(StreamError::from_io(std::move(e))));
  };
  if (s.failed) return io_fail(*s.failed);

  // The frame's end and checksum, then the final chunk (1 to CHUNK_SIZE bytes).
  if (auto st = s.compress({}, ZSTD_e_end); !st) return io_fail(st.error());
  s.cctx.reset();
  if (s.sealer) {
    if (auto st = s.sealer->drain(); !st) return io_fail(st.error());
    s.sealed_data_len += s.sealer->sealed_len();
    s.data_chunk_count += s.sealer->chunk_count();
    s.sealer.reset();
    s.sealed.resize(SEALED_CHUNK_SIZE);
  }
  if (!seal_chunk(s.data_cipher, true, s.data_ad, std::span(s.plain.data(), s.filled),
                  std::span(s.sealed.data(), s.filled + TAG_LEN)))
    return io_fail(platform::IoError::other("encryption failed"));
  if (auto st = s.sink.write_all(std::span(s.sealed.data(), s.filled + TAG_LEN)); !st)
    return io_fail(st.error());
  s.sealed_data_len += s.filled + TAG_LEN;
  ++s.data_chunk_count;
  s.plain.clear();
  s.filled = 0;

  std::optional<ManifestFailure> manifest_failure;
  std::string json;
  if (auto produced = produce(s.data_chunk_count, s.archive_len)) {
    json = std::move(*produced);
  } else {
    manifest_failure = ManifestFailure{std::move(produced.error())};
  }
  if (json.size() > MANIFEST_MAX_BYTES)
    return std::unexpected(FinishError(StreamError::too_large("manifest")));

  Cctx mcctx(ZSTD_createCCtx());
  if (auto st = configure(mcctx.get()); !st) return io_fail(st.error());
  std::vector<std::uint8_t> compressed(ZSTD_compressBound(json.size()));
  const std::size_t clen =
      ZSTD_compress2(mcctx.get(), compressed.data(), compressed.size(), json.data(), json.size());
  if (ZSTD_isError(clen)) return io_fail(zstd_error(clen));
  compressed.resize(clen);
  json.clear();
  json.shrink_to_fit();

  const std::uint64_t chunks = std::max<std::uint64_t>(1, (clen + CHUNK_SIZE - 1) / CHUNK_SIZE);
  const std::uint64_t manifest_len = clen + TAG_LEN * chunks;
  if (manifest_len > MANIFEST_MAX_BYTES)
    return std::unexpected(FinishError(StreamError::too_large("manifest stream")));

  StreamTrailer trailer;
  trailer.manifest_offset = HEADER_LEN + s.sealed_data_len;
  trailer.manifest_len = manifest_len;
  trailer.manifest_nonce_prefix = random_nonce_prefix();
  trailer.data_chunk_count = s.data_chunk_count;
  const ManifestAd ad = manifest_associated_data(s.header_digest, trailer.manifest_offset, manifest_len,
                                                 trailer.manifest_nonce_prefix, s.data_chunk_count);
  ChunkCipher mcipher(s.manifest_key, trailer.manifest_nonce_prefix);
  s.manifest_key.wipe();
  for (std::uint64_t i = 0; i < chunks; ++i) {
    const std::size_t from = static_cast<std::size_t>(i * CHUNK_SIZE);
    const std::size_t len = std::min(clen - from, CHUNK_SIZE);
    const std::span out(s.sealed.data(), len + TAG_LEN);
    if (!seal_chunk(mcipher, i + 1 == chunks, ad, std::span(compressed.data() + from, len), out))
      return std::unexpected(FinishError(StreamError::too_large("manifest chunk counter")));
    if (auto st = s.sink.write_all(out); !st) return io_fail(st.error());
  }
  if (auto st = s.sink.write_all(build_trailer(trailer)); !st) return io_fail(st.error());
  if (auto st = s.sink.flush(); !st) return io_fail(st.error());
  if (manifest_failure) return std::unexpected(FinishError(std::move(*manifest_failure)));
  return {};
}

}  // namespace

std::expected<void, FinishError> finish_stream(StreamWriter&& writer, const ManifestProducer& produce) {
  WriterState& s = *writer.state_;
  if (s.finished) invariant_failed("not finished");
  s.finished = true;
  auto result = finish(s, produce);
  s.manifest_key.wipe();
  s.cctx.reset();
  s.plain.clear();
  return result;
}

}  // namespace carrivo::stream
