/*
 * Drives the writer end to end into memory, into sinks that refuse bytes and into one real file.
 * The helper write_backup creates a writer, feeds it the archive in pieces and finishes it with a
 * producer that records what it was given; tests then locate the parts of the file from the
 * 48-byte trailer at its end. Offsets are spelled out here as numbers, so a changed layout fails
 * even where writer and reader still agree. Failure cases call the writer directly, as
 * write_backup expects each step to succeed.
 */
#include "core/stream/writer.hpp"

#include <gtest/gtest.h>

#include <sodium.h>
#include <zstd.h>

#include <cstring>
#include <filesystem>

#include "core/stream/reader.hpp"
#include "core/stream/test_support.hpp"
#include "platform/random.hpp"

namespace carrivo::stream {
namespace {

using testing::Bytes;

// Builds a little-endian number from its highest byte down: 01 02 and six zeros give 0x0201, which
// is 513. The caller must leave eight bytes from `at` on.
std::uint64_t u64_at(const Bytes& b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}
// Reads eight bytes and keeps the low four, so all eight must exist. The chunk count at
// file.size() - 8 just meets this: the half dropped there is the file's last four bytes.
std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(u64_at(b, at) & 0xFFFFFFFFu);
}

struct Written {
  Bytes file;
  std::uint32_t producer_chunks = 0;
  std::uint64_t producer_len = 0;
  int producer_calls = 0;
  std::size_t sink_at_producer = 0;
};

// `piece` must not be zero, or the loop would never advance. An empty archive makes no write call
// at all, so finish_stream alone has to produce the frame. EXPECT is used because GoogleTest's
// ASSERT macros need a function returning void.
Written write_backup(std::span<const std::uint8_t> archive, const StreamKeys& keys,
                     std::size_t piece = 65536) {
  MemorySink sink;
  auto w = create_stream_writer(sink, keys);
  EXPECT_TRUE(w.has_value());
  for (std::size_t at = 0; at < archive.size(); at += piece)
    EXPECT_TRUE(
        w->write_archive_bytes(archive.subspan(at, std::min(piece, archive.size() - at))).has_value());
  Written out;
  auto done = finish_stream(std::move(*w), [&](std::uint32_t chunks, std::uint64_t len) {
    ++out.producer_calls;
    out.producer_chunks = chunks;
    out.producer_len = len;
    // The final data chunk is already in the sink when the manifest is asked for, and nothing else.
    out.sink_at_producer = sink.bytes().size();
    return ManifestResult(fmt::format("{{\"archive_len\":{}}}", len));
  });
  EXPECT_TRUE(done.has_value());
  out.file = sink.take();
  // manifest_offset is 32 plus the sealed data, and the file ends right after the trailer.
  EXPECT_EQ(out.sink_at_producer, u64_at(out.file, out.file.size() - 48));
  // The trailer opens with the manifest's offset and its length in the file, eight bytes each;
  // with the trailer's own 48 bytes they add up to the file size.
  EXPECT_EQ(out.file.size(),
            u64_at(out.file, out.file.size() - 48) + u64_at(out.file, out.file.size() - 40) + 48);
  return out;
}

// Data region length from the trailer.
std::uint64_t data_region(const Bytes& file) { return u64_at(file, file.size() - 48) - HEADER_LEN; }

TEST(StreamWriter, EmptyArchiveStillHasOneFinalChunk) {
  const StreamKeys keys = testing::make_keys(1, 2);
  Written w = write_backup({}, keys);
  EXPECT_EQ(w.producer_calls, 1);
  EXPECT_EQ(w.producer_chunks, 1u);
  EXPECT_EQ(w.producer_len, 0u);
  const std::uint64_t manifest_offset = u64_at(w.file, w.file.size() - 48);
  const std::uint64_t manifest_len = u64_at(w.file, w.file.size() - 40);
  EXPECT_EQ(w.file.size(), manifest_offset + manifest_len + 48);
  EXPECT_GT(manifest_offset, HEADER_LEN + TAG_LEN);  // the frame of nothing is not empty
  EXPECT_EQ(u32_at(w.file, w.file.size() - 8), 1u);

  MemorySource src(w.file);
  auto opened = open_backup_stream(src, keys);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(opened->manifest_json, "{\"archive_len\":0}");
  MemorySink out;
  ASSERT_TRUE(read_data_stream(src, keys, *opened, 0, out).has_value());
  EXPECT_TRUE(out.bytes().empty());
}

// Finds random archive bytes whose compressed frame (raw blocks) has exactly `frame_len` bytes.
Bytes archive_with_frame_length(std::size_t frame_len, const StreamKeys& keys) {
  // Raw blocks make the frame the archive plus a small overhead, for which the first guess allows
  // 64 bytes. Each turn then corrects the size by the miss: a frame 29 bytes short makes the next
  // archive 29 bytes longer. The overhead can itself change with the size, hence the loop.
  // `frame_len` must be above 64, or the unsigned subtraction wraps.
  std::size_t size = frame_len - 64;
  for (int attempt = 0; attempt < 40; ++attempt) {
    Bytes archive = testing::pseudo_random_bytes(size, 7);
    Written w = write_backup(archive, keys, 1 << 20);
    // Each sealed chunk carries a 16-byte tag that is not part of the frame: a region of 1048609
    // bytes in two chunks holds 1048577 frame bytes.
    const std::uint64_t frame = data_region(w.file) - TAG_LEN * w.producer_chunks;
    if (frame == frame_len) return archive;
    // Signed, because a frame that came out too long has to shrink the size.
    size = static_cast<std::size_t>(static_cast<std::int64_t>(size) + static_cast<std::int64_t>(frame_len) -
                                    static_cast<std::int64_t>(frame));
  }
  ADD_FAILURE() << "no archive size gives a frame of " << frame_len << " bytes";
  return {};
}

// A frame that fills one chunk exactly must stay a single final chunk, with no empty one after it;
// one byte more opens a second. That byte costs 17 in the file, itself and its 16-byte tag.
TEST(StreamWriter, ChunkBoundaryAtOneMebibyte) {
  const StreamKeys keys = testing::make_keys(3, 4);
  struct Case {
    std::size_t frame;
    std::uint32_t chunks;
    std::uint64_t region;
  };
  for (const Case& c :
       {Case{CHUNK_SIZE, 1, SEALED_CHUNK_SIZE}, Case{CHUNK_SIZE + 1, 2, SEALED_CHUNK_SIZE + 17}}) {
    const Bytes archive = archive_with_frame_length(c.frame, keys);
    ASSERT_FALSE(archive.empty());
    // The search wrote in 1 MiB pieces and this writes in 4096-byte ones, so the expected region
    // also checks that the frame's length does not depend on how the input is cut.
    Written w = write_backup(archive, keys, 4096);
    EXPECT_EQ(w.producer_chunks, c.chunks);
    EXPECT_EQ(data_region(w.file), c.region);
    MemorySource src(w.file);
    auto opened = open_backup_stream(src, keys);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->data_chunk_count, c.chunks);
    MemorySink out;
    ASSERT_TRUE(read_data_stream(src, keys, *opened, archive.size(), out).has_value());
    EXPECT_EQ(out.bytes(), archive);
  }
}

// An archive of many compression jobs (text that compresses, and random bytes that do not) comes out
// as one ordinary zstd frame: its chunks opened with libsodium straight from the file layout, and
// the frame decoded in one call by single-threaded zstd, outside the stream reader.
TEST(StreamWriter, ArchiveOfManyJobsIsOneOrdinaryFrame) {
  ASSERT_GE(sodium_init(), 0);
  const StreamKeys keys = testing::make_keys(7, 8);
  Bytes archive;
  for (std::uint64_t part = 0; part < 6; ++part) {
    Bytes text(3 << 20);
    // Steps of 7 modulo 9 visit all nine characters before repeating, and `part` shifts the start.
    // The modulus also keeps the literal's closing NUL out.
    for (std::size_t i = 0; i < text.size(); ++i)
      text[i] = static_cast<std::uint8_t>("abcdefgh\n"[(i * 7 + part) % 9]);
    archive = testing::cat(std::move(archive), text);
    archive = testing::cat(std::move(archive), testing::pseudo_random_bytes(1 << 20, 20 + part));
  }
  const Written w = write_backup(archive, keys, 100000);
  EXPECT_EQ(w.producer_len, archive.size());

  const std::uint64_t data_end = u64_at(w.file, w.file.size() - 48);
  Bytes frame;
  std::uint32_t counter = 0;
  for (std::uint64_t at = HEADER_LEN; at < data_end; at += SEALED_CHUNK_SIZE, ++counter) {
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(SEALED_CHUNK_SIZE, data_end - at));
    // The nonce is the 19-byte prefix from header byte 8, the chunk's index as four big-endian
    // bytes (chunk 5 gives 00 00 00 05) and a flag set on the last chunk. Chunks in another order
    // therefore do not open, nor does a data region cut short at a chunk edge.
    std::uint8_t nonce[24] = {};
    std::memcpy(nonce, w.file.data() + 8, 19);
    for (int b = 0; b < 4; ++b) nonce[19 + b] = static_cast<std::uint8_t>(counter >> (24 - 8 * b));
    nonce[23] = at + size == data_end ? 1 : 0;
    Digest ad;
    // The header's hash is the associated data of each chunk, so changing any header byte keeps
    // them all from opening.
    crypto_hash_sha256(ad.data(), w.file.data(), HEADER_LEN);
    Bytes plain(size - TAG_LEN);
    unsigned long long n = 0;
    ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &n, nullptr, w.file.data() + at, size,
                                                         ad.data(), ad.size(), nonce, keys.data_key.data()),
              0)
        << "chunk " << counter;
    frame = testing::cat(std::move(frame), plain);
  }
  EXPECT_EQ(counter, w.producer_chunks);
  // This measures the first frame only, so equality with the whole length shows one frame and
  // nothing behind it. An error code is a huge size and would not match either.
  EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
  Bytes decoded(archive.size() + 1);
  const std::size_t got = ZSTD_decompress(decoded.data(), decoded.size(), frame.data(), frame.size());
  ASSERT_FALSE(ZSTD_isError(got)) << ZSTD_getErrorName(got);
  decoded.resize(got);
  EXPECT_TRUE(decoded == archive);

  MemorySource src(w.file);
  auto opened = open_backup_stream(src, keys);
  ASSERT_TRUE(opened.has_value());
  MemorySink out;
  ASSERT_TRUE(read_data_stream(src, keys, *opened, archive.size(), out).has_value());
  EXPECT_TRUE(out.bytes() == archive);
}

// Two runs under the same keys must not share a nonce prefix. Equal sizes are asserted first
// because the trailer offset computed from `a` is used in both files.
TEST(StreamWriter, SameArchiveTwiceGivesDifferentFiles) {
  const StreamKeys keys = testing::make_keys(5, 6);
  const Bytes archive = testing::pseudo_random_bytes(3 * CHUNK_SIZE, 11);
  const Written a = write_backup(archive, keys);
  const Written b = write_backup(archive, keys);
  ASSERT_EQ(a.file.size(), b.file.size());
  EXPECT_FALSE(std::equal(a.file.begin() + 8, a.file.begin() + 27, b.file.begin() + 8));  // data prefix
  const std::size_t tp = a.file.size() - 48 + 16;
  EXPECT_FALSE(
      std::equal(a.file.begin() + tp, a.file.begin() + tp + 19, b.file.begin() + tp));  // manifest prefix
  // The first 32 sealed bytes cover the same start of the frame under the same key, so the
  // difference comes from the nonce.
  EXPECT_FALSE(std::equal(a.file.begin() + 32, a.file.begin() + 64, b.file.begin() + 32));
  for (const Written* w : {&a, &b}) {
    MemorySource src(w->file);
    auto opened = open_backup_stream(src, keys);
    ASSERT_TRUE(opened.has_value());
    MemorySink out;
    ASSERT_TRUE(read_data_stream(src, keys, *opened, archive.size(), out).has_value());
    EXPECT_EQ(out.bytes(), archive);
  }
}

// One byte over the limit comes back as a StreamError with no trailer written, unlike a failing
// producer, whose file is completed.
TEST(StreamWriter, OversizedManifestIsRefusedWithoutTrailer) {
  const StreamKeys keys = testing::make_keys(7, 8);
  MemorySink sink;
  auto w = create_stream_writer(sink, keys);
  ASSERT_TRUE(w.has_value());
  const Bytes archive = testing::pseudo_random_bytes(100000, 1);
  ASSERT_TRUE(w->write_archive_bytes(archive).has_value());
  auto done = finish_stream(std::move(*w), [](std::uint32_t, std::uint64_t) {
    return ManifestResult(std::string(MANIFEST_MAX_BYTES + 1, 'x'));
  });
  ASSERT_FALSE(done.has_value());
  const auto* err = std::get_if<StreamError>(&done.error());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->kind, StreamError::Kind::TooLarge);
  EXPECT_EQ(err->detail, "manifest");
  // The data chunks are in the sink, and nothing after them.
  EXPECT_GT(sink.bytes().size(), archive.size());
  EXPECT_NE(std::string(sink.bytes().end() - 4, sink.bytes().end()), "CVBK");
  // std::move is only a cast and finish_stream takes a reference, so `w` still names the writer
  // and can show that the key is gone on this error path too.
  EXPECT_TRUE(std::all_of(w->held_manifest_key().begin(), w->held_manifest_key().end(),
                          [](auto b) { return b == 0; }));
}

TEST(StreamWriter, ManifestKeyCopyWipedWhenFinished) {
  const StreamKeys keys = testing::make_keys(9, 10);
  MemorySink sink;
  auto w = create_stream_writer(sink, keys);
  ASSERT_TRUE(w.has_value());
  // The second argument of make_keys shows up in the manifest key. Seeing 10 before the finish
  // proves that the zeros afterwards come from wiping, not from a key that was never copied.
  EXPECT_EQ(w->held_manifest_key()[0], 10);
  ASSERT_TRUE(finish_stream(std::move(*w), [](std::uint32_t, std::uint64_t) {
                return ManifestResult("{}");
              }).has_value());
  EXPECT_TRUE(std::all_of(w->held_manifest_key().begin(), w->held_manifest_key().end(),
                          [](auto b) { return b == 0; }));
}

// A producer that cannot build the manifest gets a whole file around an empty manifest, and the
// failure comes back with its message.
TEST(StreamWriter, ProducerFailureCompletesFileAndReportsIt) {
  const StreamKeys keys = testing::make_keys(11, 12);
  MemorySink sink;
  auto w = create_stream_writer(sink, keys);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->write_archive_bytes(Bytes(1000, 'a')).has_value());
  auto done = finish_stream(std::move(*w), [](std::uint32_t, std::uint64_t) {
    return ManifestResult(std::unexpected(manifest::ManifestError::json("invalid UTF-8 in a name")));
  });
  ASSERT_FALSE(done.has_value());
  ASSERT_TRUE(std::holds_alternative<ManifestFailure>(done.error()));
  EXPECT_EQ(finish_error_message(done.error()), "manifest json error: invalid UTF-8 in a name");
  MemorySource src(sink.bytes());
  auto opened = open_backup_stream(src, keys);
  ASSERT_TRUE(opened.has_value());
  // The file opens like any other and only its empty manifest hints at the failure, so the caller
  // has to heed the returned error.
  EXPECT_EQ(opened->manifest_json, "");
}

// A sink that fails once it has taken `limit` bytes.
class FailingSink final : public ByteSink {
 public:
  explicit FailingSink(std::size_t limit) : limit_(limit) {}
  // A write is taken whole or not at all: reaching `limit_` exactly passes, one byte more is
  // refused and leaves `taken_` alone. A refusal is not remembered, so a smaller later write can
  // still get in, which exposes a writer that carries on after a failure.
  platform::IoStatus write_all(std::span<const std::uint8_t> bytes) override {
    if (taken_ + bytes.size() > limit_) return std::unexpected(platform::IoError::other("no space left"));
    taken_ += bytes.size();
    return {};
  }
  std::size_t taken_ = 0;

 private:
  std::size_t limit_;
};

TEST(StreamWriter, SinkFailuresAreIoAndStopTheWriter) {
  const StreamKeys keys = testing::make_keys(13, 14);
  FailingSink none(0);
  auto no_header = create_stream_writer(none, keys);
  ASSERT_FALSE(no_header.has_value());
  EXPECT_EQ(no_header.error().message(), "io error: no space left");

  // The header counts towards the limit: 32 + 1048592 bytes fit, but a second full chunk would
  // reach 2097216, over the 2097184 allowed. A short last chunk would still fit, and the remainder
  // check below would notice it.
  FailingSink some(2 * SEALED_CHUNK_SIZE);
  auto w = create_stream_writer(some, keys);
  ASSERT_TRUE(w.has_value());
  const Bytes archive = testing::pseudo_random_bytes(4 * CHUNK_SIZE, 3);
  // The compressor's workers may still hold the chunk that fails when the write returns: the
  // failure then comes with the end of the frame.
  auto st = w->write_archive_bytes(archive);
  if (!st) {
    EXPECT_EQ(st.error().message, "no space left");
  }
  auto done = finish_stream(std::move(*w), [](std::uint32_t, std::uint64_t) {
    return ManifestResult("{}");
  });
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(finish_error_message(done.error()), "io error: no space left");
  // A frame with a hole never gets a trailer: the sink holds the header and whole chunks only.
  EXPECT_EQ((some.taken_ - HEADER_LEN) % SEALED_CHUNK_SIZE, 0u);
  EXPECT_LE(some.taken_, 2 * SEALED_CHUNK_SIZE);
}

// Pieces of every size, a sink that fails part-way and one that never does: the failure is always
// reported, by a write or by the finish, and the writer never succeeds over a hole.
TEST(StreamWriter, LargePiecesReportALateSinkFailure) {
  const StreamKeys keys = testing::make_keys(17, 18);
  const Bytes archive = testing::pseudo_random_bytes(12 * CHUNK_SIZE, 5);
  // The pieces range from many small writes to one carrying the whole archive, after which no
  // further write could report the failure.
  for (const std::size_t piece : {std::size_t{4096}, CHUNK_SIZE, 3 * CHUNK_SIZE, 12 * CHUNK_SIZE}) {
    SCOPED_TRACE(piece);
    // The header and five full chunks fit; the sixth is refused, about halfway through the
    // archive.
    FailingSink sink(6 * SEALED_CHUNK_SIZE);
    auto w = create_stream_writer(sink, keys);
    ASSERT_TRUE(w.has_value());
    bool write_failed = false;
    for (std::size_t at = 0; at < archive.size() && !write_failed; at += piece) {
      write_failed = !w->write_archive_bytes(std::span(archive).subspan(at, std::min(piece, archive.size() - at)));
    }
    auto done = finish_stream(std::move(*w), [](std::uint32_t, std::uint64_t) { return ManifestResult("{}"); });
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(finish_error_message(done.error()), "io error: no space left");
    EXPECT_EQ((sink.taken_ - HEADER_LEN) % SEALED_CHUNK_SIZE, 0u);
  }
}

TEST(StreamWriter, WritesThroughABufferedFile) {
  const StreamKeys keys = testing::make_keys(15, 16);
  const auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("carrivo-stream-{}", platform::thread_random_u64());
  ASSERT_TRUE(platform::fs::create_dirs(dir).has_value());
  const auto path = dir / "backup.cvbk";
  const Bytes archive = testing::pseudo_random_bytes(2 * CHUNK_SIZE + 5, 9);
  {
    auto file = platform::fs::File::open(path, platform::fs::OpenMode::CreateNew);
    ASSERT_TRUE(file.has_value());
    FileSink sink(std::move(*file));
    auto w = create_stream_writer(sink, keys);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->write_archive_bytes(archive).has_value());
    ASSERT_TRUE(finish_stream(std::move(*w), [](std::uint32_t, std::uint64_t) {
                  return ManifestResult("{\"v\":1}");
                }).has_value());
    // The file is taken back from the sink and closed, both checked, before it is read by path, so
    // an error on the way to disk shows here.
    auto f = sink.into_file();
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(f->close().has_value());
  }
  auto content = platform::fs::read_file(path);
  ASSERT_TRUE(content.has_value());
  const Bytes bytes(content->begin(), content->end());
  MemorySource src(bytes);
  auto opened = open_backup_stream(src, keys);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->manifest_json, "{\"v\":1}");
  MemorySink out;
  ASSERT_TRUE(read_data_stream(src, keys, *opened, archive.size(), out).has_value());
  EXPECT_EQ(out.bytes(), archive);
  (void)platform::fs::remove_all(dir);
}

}  // namespace
}  // namespace carrivo::stream
