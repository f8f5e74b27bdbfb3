/*
 * Drives the reader against backups built in memory and checks both the error it reports and the
 * bytes it let through first. Intact files come from the real writer and are then damaged byte by
 * byte, while crafted ones are sealed with the right keys around a wrong sequence or frame. Both
 * kinds go through read_back, which opens the backup, feeds the result to the data pass and keeps
 * whatever reached the sink. The last tests swap in sources and sinks that record, shorten or
 * refuse calls, to pin down the read pattern and the error wrapping.
 */
#include "core/stream/reader.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/stream/test_support.hpp"
#include "core/stream/writer.hpp"

namespace carrivo::stream {
namespace {

using testing::Bytes;

Bytes write_backup(std::span<const std::uint8_t> archive, const StreamKeys& keys,
                   const std::string& manifest) {
  MemorySink sink;
  auto w = create_stream_writer(sink, keys);
  EXPECT_TRUE(w.has_value());
  EXPECT_TRUE(w->write_archive_bytes(archive).has_value());
  // The manifest is supplied by a callback while the stream is being finished, so it comes after
  // the archive bytes. The writer is moved in and must not be used afterwards.
  EXPECT_TRUE(finish_stream(std::move(*w), [&](std::uint32_t, std::uint64_t) {
                return ManifestResult(manifest);
              }).has_value());
  // Taken only after the finish, because the manifest and trailer have to be in the file as well.
  return sink.take();
}

// Keeps everything the reader hands out, so that a test can see how far it got.
struct Outcome {
  // At most one of the two errors is set: read_back returns on an open error, so the data pass
  // never runs and archive stays empty.
  std::optional<StreamError> open_error;
  std::optional<StreamError> read_error;
  Bytes archive;
  // Call this only when ok() is false, as it would otherwise dereference an empty optional.
  // Streaming it into ASSERT_TRUE(o.ok()) is fine, since gtest evaluates the message only on
  // failure.
  const StreamError& error() const { return open_error ? *open_error : *read_error; }
  bool ok() const { return !open_error && !read_error; }
};

// Runs both passes over the same source, handing the result of the first to the second.
Outcome read_back(BlobSource& src, const StreamKeys& keys, std::optional<std::uint64_t> expected_len = {}) {
  Outcome o;
  auto opened = open_backup_stream(src, keys);
  if (!opened) {
    o.open_error = opened.error();
    return o;
  }
  // Without a stated length, take the manifest's (these tests write the length in digits).
  const std::uint64_t len = expected_len ? *expected_len : std::stoull(opened->manifest_json);
  MemorySink sink;
  auto st = read_data_stream(src, keys, *opened, len, sink);
  // Taken before the status is looked at, so that a failed pass still shows how many bytes it
  // released.
  o.archive = sink.take();
  if (!st) o.read_error = st.error();
  return o;
}

Outcome read_back(const Bytes& file, const StreamKeys& keys, std::optional<std::uint64_t> expected_len = {}) {
  MemorySource src(file);
  return read_back(src, keys, expected_len);
}

// File offset of sealed data chunk i. It holds as long as the chunks before i are full:
// chunk_at(0) is 32, right behind the header, and chunk_at(2) - 1 is the last byte of chunk 1.
std::size_t chunk_at(std::size_t i) { return HEADER_LEN + i * SEALED_CHUNK_SIZE; }

// Archive of mixed text and incompressible bytes: four data chunks, compressed.
class StreamReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    archive_ = testing::pseudo_random_bytes(3 * CHUNK_SIZE + 700000, 21);
    // The first 300000 bytes become a repeating run of 23 letters that shrinks to almost nothing.
    // The random rest does not shrink, so the frame still needs four chunks.
    for (std::size_t i = 0; i < 300000; ++i) archive_[i] = static_cast<std::uint8_t>('a' + (i % 23));
    file_ = write_backup(archive_, keys_, std::to_string(archive_.size()));
    MemorySource src(file_);
    auto opened = open_backup_stream(src, keys_);
    ASSERT_TRUE(opened.has_value());
    chunks_ = opened->data_chunk_count;
    // The damage table names chunks by index and relies on this count. A fatal failure here keeps
    // the test body from running.
    ASSERT_EQ(chunks_, 4u);
    manifest_offset_ = opened->data_end;
  }
  // The sink holds a prefix of the archive and nothing decoded from chunk `failing` or later.
  void expect_prefix_before_chunk(const Outcome& o, std::size_t failing) const {
    // Must be fatal, because std::equal below would otherwise run past the end of archive_.
    ASSERT_LE(o.archive.size(), archive_.size());
    EXPECT_TRUE(std::equal(o.archive.begin(), o.archive.end(), archive_.begin()));
    // Random data gives at most about one archive byte per compressed byte, and the letters add up
    // to 300000 more. With failing = 2 the sink may thus hold 2 * CHUNK_SIZE + 300000 bytes at
    // most.
    EXPECT_LE(o.archive.size(), failing * CHUNK_SIZE + 300000);
  }

  // The first seed makes the data key and the second the manifest key; WrongKeys changes one at a
  // time.
  StreamKeys keys_ = testing::make_keys(0x11, 0x22);
  Bytes archive_;
  Bytes file_;
  std::uint32_t chunks_ = 0;
  // Where the data chunks end and the sealed manifest begins, so small steps to either side hit
  // the final data chunk or the manifest chunk.
  std::uint64_t manifest_offset_ = 0;
};

TEST_F(StreamReaderTest, RoundTrip) {
  const Outcome o = read_back(file_, keys_);
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o.archive, archive_);
}

// The sizes sit on and around chunk limits. The empty archive must still yield a data chunk, since
// the reader refuses a count of zero as an empty data stream.
TEST(StreamReader, RoundTripsOfManySizes) {
  const StreamKeys keys = testing::make_keys(1, 2);
  for (std::size_t n :
       {std::size_t{0}, std::size_t{1}, std::size_t{1000}, CHUNK_SIZE, CHUNK_SIZE + 1, 5 * CHUNK_SIZE}) {
    Bytes archive(n);
    // A cheap pattern that depends on the index, so misplaced bytes show up: i = 50 gives 2500 >>
    // 3 = 312, stored as 56.
    for (std::size_t i = 0; i < n; ++i) archive[i] = static_cast<std::uint8_t>((i * i) >> 3);
    const Bytes file = write_backup(archive, keys, std::to_string(n));
    const Outcome o = read_back(file, keys);
    ASSERT_TRUE(o.ok()) << n << ": " << o.error().message();
    EXPECT_EQ(o.archive, archive) << n;
  }
}

// One edit to a sound file together with the exact verdict it must bring and the pass that must
// report it.
struct Damage {
  const char* name;
  // Takes its own copy, so the fixture's file stays intact for the next row.
  std::function<Bytes(Bytes)> edit;
  StreamError::Kind kind;
  const char* detail;  // empty for Auth and Io
  bool at_open;
  // Index of the first chunk that must not add to the output. It is read only when at_open is
  // false.
  std::size_t failing_chunk;  // for damage found in the data pass
};

// Toggles a single bit, so the byte is sure to change; a reserved zero becomes 4. A position past
// the end leaves the data as it was.
Bytes flip(Bytes b, std::size_t at) {
  if (at < b.size()) b.data()[at] ^= 0x04;
  return b;
}
// Keeps the first len bytes. The length must not exceed the current size, or resize would append
// zeros instead.
Bytes cut(Bytes b, std::size_t len) {
  b.resize(len);
  return b;
}

// The rows also fix which check answers first. A changed header prefix or trailer chunk count is
// already an authentication error at open, before any data chunk is read.
TEST_F(StreamReaderTest, DamagedFilesAreRefused) {
  using K = StreamError::Kind;
  // The trailer is the last 48 bytes and is addressed from the end: the manifest offset starts at
  // n - 48, its length at n - 40, and the magic closes the file.
  const std::size_t n = file_.size();
  const std::size_t mo = static_cast<std::size_t>(manifest_offset_);
  const std::vector<Damage> table = {
      {"header magic", [](Bytes b) { return flip(b, 1); }, K::BadFormat, "bad header magic", true, 0},
      {"header version", [](Bytes b) { return flip(b, 4); }, K::BadFormat, "unsupported version", true, 0},
      {"header flags", [](Bytes b) { return flip(b, 6); }, K::BadFormat,
       "nonzero flags or reserved bytes in header", true, 0},
      {"header prefix", [](Bytes b) { return flip(b, 12); }, K::Auth, "", true, 0},
      {"header reserved", [](Bytes b) { return flip(b, 30); }, K::BadFormat,
       "nonzero flags or reserved bytes in header", true, 0},
      {"first data chunk", [](Bytes b) { return flip(b, chunk_at(0) + 100); }, K::Auth, "", false, 0},
      {"third data chunk", [](Bytes b) { return flip(b, chunk_at(2) + 5000); }, K::Auth, "", false, 2},
      {"tag of the second chunk", [](Bytes b) { return flip(b, chunk_at(2) - 1); }, K::Auth, "", false, 1},
      {"final data chunk", [mo](Bytes b) { return flip(b, mo - 20); }, K::Auth, "", false, 3},
      {"manifest chunk", [mo](Bytes b) { return flip(b, mo + 3); }, K::Auth, "", true, 0},
      {"trailer offset", [n](Bytes b) { return flip(b, n - 48); }, K::Corrupt, "inconsistent trailer", true,
       0},
      {"trailer length", [n](Bytes b) { return flip(b, n - 40); }, K::Corrupt, "inconsistent trailer", true,
       0},
      {"trailer prefix", [n](Bytes b) { return flip(b, n - 30); }, K::Auth, "", true, 0},
      {"trailer reserved", [n](Bytes b) { return flip(b, n - 10); }, K::BadFormat,
       "nonzero reserved bytes in trailer", true, 0},
      {"trailer chunk count", [n](Bytes b) { return flip(b, n - 8); }, K::Auth, "", true, 0},
      {"trailer magic", [n](Bytes b) { return flip(b, n - 2); }, K::BadFormat, "bad trailer magic", true, 0},
      {"cut inside the header", [](Bytes b) { return cut(b, 20); }, K::Corrupt, "file too short", true, 0},
      {"cut inside the data", [](Bytes b) { return cut(b, chunk_at(1) + 777); }, K::BadFormat,
       "bad trailer magic", true, 0},
      {"cut at a chunk boundary", [](Bytes b) { return cut(b, chunk_at(2)); }, K::BadFormat,
       "bad trailer magic", true, 0},
      {"cut inside the manifest", [mo](Bytes b) { return cut(b, mo + 10); }, K::BadFormat,
       "bad trailer magic", true, 0},
      {"cut inside the trailer", [n](Bytes b) { return cut(b, n - 10); }, K::BadFormat, "bad trailer magic",
       true, 0},
      {"data chunk cut out",
       [](Bytes b) {
         // The file shrinks by one sealed chunk while the trailer keeps its old offset, so the two
         // disagree and open refuses without decrypting anything.
         b.erase(b.begin() + static_cast<std::ptrdiff_t>(chunk_at(1)),
                 b.begin() + static_cast<std::ptrdiff_t>(chunk_at(2)));
         return b;
       },
       K::Corrupt, "inconsistent trailer", true, 0},
      {"data chunk repeated",
       [](Bytes b) {
         // Copied out first, because vector::insert may not be given a range that points into the
         // same vector.
         const Bytes copy(b.begin() + static_cast<std::ptrdiff_t>(chunk_at(1)),
                          b.begin() + static_cast<std::ptrdiff_t>(chunk_at(2)));
         b.insert(b.begin() + static_cast<std::ptrdiff_t>(chunk_at(2)), copy.begin(), copy.end());
         return b;
       },
       K::Corrupt, "inconsistent trailer", true, 0},
      {"first two data chunks swapped",
       [](Bytes b) {
         // Both chunks are full, so length and trailer still fit and open succeeds. Only
         // authentication notices that chunk 0 is not where it was sealed.
         std::swap_ranges(b.begin() + static_cast<std::ptrdiff_t>(chunk_at(0)),
                          b.begin() + static_cast<std::ptrdiff_t>(chunk_at(1)),
                          b.begin() + static_cast<std::ptrdiff_t>(chunk_at(1)));
         return b;
       },
       K::Auth, "", false, 0},
      {"79 bytes", [](Bytes b) { return cut(b, 79); }, K::Corrupt, "file too short", true, 0},
  };
  for (const Damage& d : table) {
    SCOPED_TRACE(d.name);
    const Outcome o = read_back(d.edit(file_), keys_);
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.open_error.has_value(), d.at_open);
    // Comparing names rather than enum values makes a mismatch readable in the test output.
    EXPECT_EQ(kind_name(o.error().kind), kind_name(d.kind));
    EXPECT_EQ(o.error().detail, d.detail);
    if (!d.at_open) expect_prefix_before_chunk(o, d.failing_chunk);
  }
}

TEST_F(StreamReaderTest, WrongKeys) {
  const Outcome wrong_manifest = read_back(file_, testing::make_keys(0x11, 0x23));
  ASSERT_TRUE(wrong_manifest.open_error.has_value());
  EXPECT_EQ(wrong_manifest.open_error->kind, StreamError::Kind::Auth);

  // Open never touches the data key, so the wrong one shows only in the data pass, at the first
  // chunk and with nothing written.
  const Outcome wrong_data = read_back(file_, testing::make_keys(0x12, 0x22));
  ASSERT_FALSE(wrong_data.open_error.has_value());
  ASSERT_TRUE(wrong_data.read_error.has_value());
  EXPECT_EQ(wrong_data.read_error->kind, StreamError::Kind::Auth);
  EXPECT_TRUE(wrong_data.archive.empty());
}

TEST_F(StreamReaderTest, ExpectedLengthMustMatch) {
  const Outcome shorter = read_back(file_, keys_, archive_.size() - 1);
  ASSERT_TRUE(shorter.read_error.has_value());
  EXPECT_EQ(shorter.read_error->kind, StreamError::Kind::LengthMismatch);
  EXPECT_EQ(shorter.read_error->expected, archive_.size() - 1);
  // The block that crosses the limit holds the last byte, so the total after it is the archive's.
  EXPECT_EQ(shorter.read_error->actual, archive_.size());
  // The block that crosses the limit must not push the sink past the stated length.
  EXPECT_LE(shorter.archive.size(), archive_.size() - 1);

  // Too large a length can be noticed only once the frame has ended, so the actual total is again
  // the whole archive.
  const Outcome longer = read_back(file_, keys_, archive_.size() + 1);
  ASSERT_TRUE(longer.read_error.has_value());
  EXPECT_EQ(longer.read_error->kind, StreamError::Kind::LengthMismatch);
  EXPECT_EQ(longer.read_error->actual, archive_.size());
}

TEST_F(StreamReaderTest, HeaderReplacedBetweenThePasses) {
  Bytes file = file_;
  MemorySource src(file);
  auto opened = open_backup_stream(src, keys_);
  ASSERT_TRUE(opened.has_value());
  // The edit is made after opening and must be visible through src: the test relies on
  // MemorySource reading this buffer and not a copy.
  file[10] ^= 1;  // another nonce prefix
  MemorySink sink;
  auto st = read_data_stream(src, keys_, *opened, archive_.size(), sink);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().detail, "header changed since the manifest was read");
  // The header is compared before any output, so the sink stays empty.
  EXPECT_TRUE(sink.bytes().empty());
}

// Files sealed with the right keys whose chunk sequence or frame is wrong: only the reader's own
// checks can catch these.
class CraftedTest : public ::testing::Test {
 protected:
  // The length is always passed, because the crafted manifest is just {} and std::stoull would
  // throw on it.
  Outcome read(const testing::Crafted& c, std::uint64_t expected_len) {
    return read_back(c.file, keys_, expected_len);
  }
  Bytes manifest() const { return testing::zstd_frame(Bytes{'{', '}'}); }

  StreamKeys keys_ = testing::make_keys(0x31, 0x32);
};

TEST_F(CraftedTest, ChunkSequenceFaults) {
  const Bytes archive = testing::pseudo_random_bytes(3 * CHUNK_SIZE + 1000, 5);
  const Bytes frame = testing::zstd_frame(archive);
  const auto chunks = testing::cut_into_chunks(frame);
  // Random data does not shrink, so the frame makes three full chunks and a short final one.
  ASSERT_EQ(chunks.size(), 4u);
  using K = StreamError::Kind;
  struct Case {
    const char* name;
    // Chunk count to state in the trailer, whatever the file really holds.
    std::optional<std::uint32_t> count;
    // Rearranges the chunks after sealing, so each keeps the position and final mark it was sealed
    // with. That is why dropping the last one fails at index 2: that chunk now ends the data but
    // was not sealed as final.
    void (*edit)(std::vector<Bytes>&);
    K kind;
    const char* detail;
    // Output may come only from chunks before this index. For "count one more" it is 3: the fourth
    // chunk is sound, yet its data is held back because the count is already known to be wrong.
    std::size_t failing;
  };
  const Case cases[] = {
      {"count one more", 5, nullptr, K::Corrupt, "data chunk count differs from the trailer", 3},
      {"count one less", 3, nullptr, K::Corrupt, "more data chunks than the trailer states", 3},
      {"count zero", 0, nullptr, K::Corrupt, "empty data stream", 0},
      {"second chunk dropped", 3, [](std::vector<Bytes>& s) { s.erase(s.begin() + 1); }, K::Auth, "", 1},
      {"final chunk dropped", 3, [](std::vector<Bytes>& s) { s.pop_back(); }, K::Auth, "", 2},
      {"second chunk repeated", 5, [](std::vector<Bytes>& s) { s.insert(s.begin() + 2, s[1]); }, K::Auth, "",
       2},
      {"chunks two and three swapped", std::nullopt, [](std::vector<Bytes>& s) { std::swap(s[1], s[2]); },
       K::Auth, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = read(testing::craft_backup(keys_, chunks, manifest(), c.count, c.edit), archive.size());
    ASSERT_FALSE(o.open_error.has_value()) << o.open_error->message();
    ASSERT_TRUE(o.read_error.has_value());
    EXPECT_EQ(kind_name(o.read_error->kind), kind_name(c.kind));
    EXPECT_EQ(o.read_error->detail, c.detail);
    EXPECT_TRUE(std::equal(o.archive.begin(), o.archive.end(), archive.begin()));
    EXPECT_LE(o.archive.size(), c.failing * CHUNK_SIZE);
  }
}

TEST_F(CraftedTest, FrameEndFaults) {
  const Bytes archive = testing::pseudo_random_bytes(200000, 6);
  const Bytes frame = testing::zstd_frame(archive);
  using K = StreamError::Kind;

  // Bytes after the frame inside the last chunk, a second frame after it, and a frame cut short.
  const Outcome junk =
      read(testing::craft_backup(keys_, {testing::cat(frame, Bytes{1, 2, 3})}, manifest()), archive.size());
  ASSERT_TRUE(junk.read_error.has_value());
  EXPECT_EQ(junk.read_error->detail, "trailing data after the zstd frame");
  EXPECT_EQ(junk.archive, archive);  // the whole frame was sound; only what follows it is refused

  // Plain zstd streams may hold several frames in a row; a backup may hold one only.
  const Outcome second =
      read(testing::craft_backup(keys_, {testing::cat(frame, testing::zstd_frame(Bytes{'x'}))}, manifest()),
           archive.size());
  ASSERT_TRUE(second.read_error.has_value());
  EXPECT_EQ(second.read_error->detail, "trailing data after the zstd frame");

  // Drops the four checksum bytes and one byte of the frame before them, so the input runs out
  // while zstd still wants more.
  const Outcome partial =
      read(testing::craft_backup(keys_, {Bytes(frame.begin(), frame.end() - 5)}, manifest()), archive.size());
  ASSERT_TRUE(partial.read_error.has_value());
  EXPECT_EQ(kind_name(partial.read_error->kind), kind_name(K::Io));
  EXPECT_EQ(partial.read_error->io.message, "incomplete frame");

  // A checksum that does not match is zstd's error, as Io.
  Bytes bad_sum = frame;
  // A zstd frame with a checksum ends in it, so the last byte belongs to the checksum and the
  // content stays intact.
  bad_sum.back() ^= 1;
  const Outcome sum = read(testing::craft_backup(keys_, {bad_sum}, manifest()), archive.size());
  ASSERT_TRUE(sum.read_error.has_value());
  EXPECT_EQ(kind_name(sum.read_error->kind), kind_name(K::Io));
}

TEST_F(CraftedTest, TheChecksumOfAFrameDecodedOnAWorkerIsCheckedAsZstdChecksIt) {
  // A frame of several blocks, whose last chunk holds only the end of its checksum.
  Bytes archive, frame;
  std::size_t size = CHUNK_SIZE;
  for (int i = 0; i < 40 && frame.size() != CHUNK_SIZE + 2; ++i) {
    archive = testing::pseudo_random_bytes(size, 9);
    frame = testing::zstd_frame(archive);
    // Corrects the size by the amount the frame missed the target. If CHUNK_SIZE input bytes gave
    // a frame of CHUNK_SIZE + 37, the next try is CHUNK_SIZE - 35, which hits if the overhead
    // stays 37. Adding before subtracting keeps the unsigned value from wrapping.
    size = size + CHUNK_SIZE + 2 - frame.size();
  }
  // Two bytes of the four-byte checksum end the first chunk and the other two make up the second.
  // The loop may give up after 40 tries, so the result is asserted.
  ASSERT_EQ(frame.size(), CHUNK_SIZE + 2);
  ASSERT_GT(archive.size(), DECOMPRESSED_BLOCK_SIZE);
  const Outcome sound = read(testing::craft_backup(keys_, testing::cut_into_chunks(frame), manifest()), archive.size());
  ASSERT_TRUE(sound.ok()) << sound.error().message();
  EXPECT_EQ(sound.archive, archive);

  // zstd's own error for a short frame, which is decoded on the caller's thread.
  Bytes short_frame = testing::zstd_frame(Bytes(1000, 'a'));
  short_frame.back() ^= 1;
  const Outcome short_sum = read(testing::craft_backup(keys_, {short_frame}, manifest()), 1000);
  ASSERT_TRUE(short_sum.read_error.has_value());
  // A wrong checksum byte in either chunk is that same error.
  for (std::size_t from_end : {std::size_t{1}, std::size_t{4}}) {
    Bytes bad = frame;
    // Distance 1 hits the checksum part in the second chunk, distance 4 its first byte, which lies
    // in the first chunk.
    bad[bad.size() - from_end] ^= 0x80;
    const Outcome o = read(testing::craft_backup(keys_, testing::cut_into_chunks(bad), manifest()), archive.size());
    ASSERT_TRUE(o.read_error.has_value()) << from_end;
    EXPECT_EQ(kind_name(o.read_error->kind), kind_name(short_sum.read_error->kind));
    EXPECT_EQ(o.read_error->io.message, short_sum.read_error->io.message);
  }

  // A frame without a checksum has nothing to check.
  const Bytes plain = testing::zstd_frame(archive, false);
  const Outcome unsummed = read(testing::craft_backup(keys_, testing::cut_into_chunks(plain), manifest()), archive.size());
  ASSERT_TRUE(unsummed.ok()) << unsummed.error().message();
  EXPECT_EQ(unsummed.archive, archive);
}

TEST_F(CraftedTest, FrameFillingAChunkThenAnExtraChunk) {
  // Find random bytes whose frame is exactly one chunk long.
  Bytes archive, frame;
  std::size_t size = CHUNK_SIZE - 64;
  for (int i = 0; i < 40 && frame.size() != CHUNK_SIZE; ++i) {
    archive = testing::pseudo_random_bytes(size, 8);
    frame = testing::zstd_frame(archive);
    // The same search as above, now for a frame of exactly CHUNK_SIZE bytes.
    size = size + CHUNK_SIZE - frame.size();
  }
  ASSERT_EQ(frame.size(), CHUNK_SIZE);
  // The frame ends on the chunk border, so the surplus is a whole authenticated chunk and not a
  // rest inside the last one.
  const Outcome extra =
      read(testing::craft_backup(keys_, {frame, Bytes{9, 9, 9}}, manifest()), archive.size());
  ASSERT_TRUE(extra.read_error.has_value());
  EXPECT_EQ(extra.read_error->detail, "trailing data after the zstd frame");
  EXPECT_EQ(extra.archive, archive);

  // The same chunk followed by 1 to 16 bytes: no final chunk can be there.
  for (std::size_t tail : {std::size_t{1}, std::size_t{16}}) {
    // Two chunks are sealed so that the first is not marked final. The second is then removed and
    // replaced by a few raw bytes, and the trailer states a count of 1.
    const Outcome o = read(testing::craft_backup(
                               keys_, {frame, Bytes{0}}, manifest(), 1,
                               [](std::vector<Bytes>& s) { s.pop_back(); }, Bytes(tail, 0)),
                           archive.size());
    ASSERT_TRUE(o.read_error.has_value());
    EXPECT_EQ(o.read_error->detail, "data stream ends without a final chunk") << tail;
  }
}

TEST_F(CraftedTest, ManifestLimits) {
  const Bytes one_chunk = testing::zstd_frame(Bytes{'a'});
  const std::vector<Bytes> data = {one_chunk};

  // The limit applies to the decompressed size: this run of one letter is tiny in the file, yet
  // one more byte is refused.
  Bytes json(MANIFEST_MAX_BYTES, 'm');
  const Outcome at_limit = read(testing::craft_backup(keys_, data, testing::zstd_frame(json)), 1);
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().message();

  json.push_back('m');
  const Outcome over = read(testing::craft_backup(keys_, data, testing::zstd_frame(json)), 1);
  ASSERT_TRUE(over.open_error.has_value());
  EXPECT_EQ(kind_name(over.open_error->kind), "TooLarge");
  EXPECT_EQ(over.open_error->detail, "manifest");

  // Bytes after the manifest's frame are not looked at.
  const auto trailing =
      testing::craft_backup(keys_, data, testing::cat(testing::zstd_frame(Bytes{'{', '}'}), Bytes{7, 7}));
  MemorySource src(trailing.file);
  auto opened = open_backup_stream(src, keys_);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->manifest_json, "{}");
}

TEST(StreamReader, ShortFilesAndReads) {
  const StreamKeys keys = testing::make_keys(1, 1);
  // 80 bytes: well-formed header and trailer, manifest_len below 17.
  const HeaderBytes header = build_header(NoncePrefix{});
  Bytes file(header.begin(), header.end());
  StreamTrailer t;
  // 32 + 0 + 48 equals the file size, so the offsets agree and only the manifest length can be at
  // fault.
  t.manifest_offset = 32;
  t.manifest_len = 0;
  const TrailerBytes tb = build_trailer(t);
  file.insert(file.end(), tb.begin(), tb.end());
  ASSERT_EQ(file.size(), 80u);
  EXPECT_EQ(read_back(file, keys, 0).error().detail, "inconsistent trailer");

  // A source that answers a range with fewer bytes than asked.
  class ShortSource final : public BlobSource {
   public:
    explicit ShortSource(const Bytes& b) : inner_(b) {}
    platform::IoResult<std::uint64_t> total_len() override { return inner_.total_len(); }
    platform::IoResult<std::uint64_t> read_range(std::uint64_t off, std::span<std::uint8_t> out) override {
      auto r = inner_.read_range(off, out);
      // The 32 header bytes pass untouched; the 48-byte trailer is the first read to come back one
      // byte short.
      if (r && *r > 40) return *r - 1;
      return r;
    }
    MemorySource inner_;
  };
  const Bytes good = write_backup(Bytes(5000, 'z'), keys, "5000");
  ShortSource src(good);
  EXPECT_EQ(read_back(src, keys, 5000).error().detail, "short range read");

  class FailingSource final : public BlobSource {
   public:
    // The length is asked for first, so this error ends the open and has to come out wrapped as an
    // io error.
    platform::IoResult<std::uint64_t> total_len() override {
      return std::unexpected(platform::IoError::other("server unreachable"));
    }
    platform::IoResult<std::uint64_t> read_range(std::uint64_t, std::span<std::uint8_t>) override {
      return 0;
    }
  };
  FailingSource failing;
  EXPECT_EQ(read_back(failing, keys, 0).error().message(), "io error: server unreachable");
}

// Keeps every range asked for.
class RecordingSource final : public BlobSource {
 public:
  explicit RecordingSource(const Bytes& b) : inner_(b) {}
  platform::IoResult<std::uint64_t> total_len() override { return inner_.total_len(); }
  platform::IoResult<std::uint64_t> read_range(std::uint64_t off, std::span<std::uint8_t> out) override {
    // Recorded before the read is passed on, so requests that fail are counted too.
    reads.emplace_back(off, out.size());
    return inner_.read_range(off, out);
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;

 private:
  MemorySource inner_;
};

// Opening reads header, trailer and the manifest region once each; the data pass reads the header
// again and then up to four whole chunks per read, never a byte twice.
TEST(StreamReader, ReadsAreFewAndAlignedOnChunks) {
  using Reads = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  const StreamKeys keys = testing::make_keys(6, 7);
  const Bytes archive = testing::pseudo_random_bytes(5 * CHUNK_SIZE, 13);
  const Bytes file = write_backup(archive, keys, std::to_string(archive.size()));
  RecordingSource src(file);
  auto opened = open_backup_stream(src, keys);
  ASSERT_TRUE(opened.has_value());
  // Five chunks of random data plus the frame's own bytes spill over into a sixth chunk.
  ASSERT_EQ(opened->data_chunk_count, 6u);
  const std::uint64_t mo = opened->data_end;
  const std::uint64_t n = file.size();
  // The trailer has to come before the manifest, because it says where the manifest starts.
  EXPECT_EQ(src.reads, (Reads{{0, 32}, {n - 48, 48}, {mo, n - 48 - mo}}));

  src.reads.clear();
  MemorySink sink;
  ASSERT_TRUE(read_data_stream(src, keys, *opened, archive.size(), sink).has_value());
  EXPECT_EQ(sink.bytes(), archive);
  const std::uint64_t window = 4 * SEALED_CHUNK_SIZE;
  // Six chunks make two reads: one window of four, then the fifth chunk with the short last one,
  // ending exactly at the manifest.
  EXPECT_EQ(src.reads, (Reads{{0, 32}, {32, window}, {32 + window, mo - 32 - window}}));

  // A file too short for header and trailer is refused before anything is read.
  const Bytes short_file(file.begin(), file.begin() + 79);
  RecordingSource short_src(short_file);
  auto refused = open_backup_stream(short_src, keys);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().detail, "file too short");
  EXPECT_TRUE(short_src.reads.empty());
}

TEST(StreamReader, SinkFailureIsIo) {
  const StreamKeys keys = testing::make_keys(4, 4);
  class Refusing final : public ByteSink {
   public:
    platform::IoStatus write_all(std::span<const std::uint8_t>) override {
      return std::unexpected(platform::IoError::other("disk full"));
    }
  };
  // One chunk, and a stream long enough for chunks to be opened ahead of the decoder: the pass ends
  // at the refused write, and nothing is read far beyond it.
  for (const std::size_t size : {std::size_t{3000}, 12 * CHUNK_SIZE}) {
    SCOPED_TRACE(size);
    const Bytes file = write_backup(testing::pseudo_random_bytes(size, 9), keys, std::to_string(size));
    RecordingSource src(file);
    auto opened = open_backup_stream(src, keys);
    ASSERT_TRUE(opened.has_value());
    // Forgets the reads made by open, so the limit below counts the data pass alone.
    src.reads.clear();
    Refusing sink;
    auto st = read_data_stream(src, keys, *opened, size, sink);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "io error: disk full");
    // The header and at most two windows. The long stream has at least 13 chunks and would need
    // four windows if the pass did not stop at the refused write.
    EXPECT_LE(src.reads.size(), 3u);
  }
}

}  // namespace
}  // namespace carrivo::stream
