#include "core/stream/writer.hpp"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>

namespace carrivo::stream {

namespace {

// Compressed bytes waiting to be sealed: one full chunk plus room for the compressor to write
// straight into the buffer, so that its output is never copied through a staging buffer.
constexpr std::size_t PLAIN_CAPACITY = 1310720;
// What the compressor may write per call; with PLAIN_CAPACITY this always fits after sealing.
constexpr std::size_t COMPRESS_WINDOW = PLAIN_CAPACITY - CHUNK_SIZE;
constexpr int ZSTD_LEVEL = 3;
// zstd's own worker threads compress the frame in jobs of this size while the caller's thread packs,
// seals and writes. The count and the size bound the writer's memory (each worker holds its job's
// input, its output and its tables: about 6 MiB, 30 MiB for five, measured); 1.5 MiB jobs cost about
// 1% of the ratio against one thread. The frame stays one ordinary frame.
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
