/*
 * Pins the byte generator and the test archive to known hashes, then runs the stream checks on the
 * real layer and on faulty ones. A faulty layer overrides one or more SampleStream steps and
 * leaves the rest real, so a failure can be traced to that one fault. The outcomes are read by
 * index, in the order run_stream_checks returns them. Between them, the faulty layers make each of
 * the six checks fail at least once, which shows that no check passes blindly.
 */
#include "cli/commands/selfcheck_sample.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/backup/sha256.hpp"

namespace carrivo::cli {
namespace {

// Known answers from an independent xorshift64* and test-archive build in Python.
TEST(SelfcheckSample, XorshiftBytes) {
  // Sixteen bytes are two generator words, so this pins the byte order and the step from one state
  // to the next. The longer hash covers the same seed and length that worker_trip uses for its
  // payload.
  const Bytes b = xorshift_bytes(0xABCDEF, 16);
  EXPECT_EQ(carrivo::backup::sha256_hex(xorshift_bytes(0xABCDEF, 6144)),
            "d929a4d66a840c1085a4c24dd26924ba0b061e6644c031a4e21dfb8cb06c0ba5");
  const Bytes expect = {0x4b, 0xb8, 0xa9, 0x12, 0xb4, 0xbd, 0xd8, 0xca,
                        0x62, 0xbc, 0xa6, 0x1b, 0x79, 0x91, 0xd4, 0x28};
  EXPECT_EQ(b, expect);
  // Equal because the generator sets the lowest bit of the seed.
  EXPECT_EQ(xorshift_bytes(0, 8), xorshift_bytes(1, 8));
  const Bytes eight = xorshift_bytes(77, 8);
  // A length that is not a multiple of 8 must give a prefix of the longer output.
  EXPECT_EQ(xorshift_bytes(77, 5), Bytes(eight.begin(), eight.begin() + 5));
  EXPECT_TRUE(xorshift_bytes(77, 0).empty());
}

TEST(SelfcheckSample, TestArchive) {
  const Bytes a = make_test_archive();
  ASSERT_EQ(a.size(), 3670016u);
  EXPECT_EQ(carrivo::backup::sha256_hex(a), "9c839f9062532031d9743b0e5a10a95d8074050c72075ab25694e32ebb48d551");
  // At 25 characters this runs past the 18-character phrase, so it also covers the repeat.
  const std::string_view start = "carrivo selfcheck carrivo";
  // Text blocks have an index that leaves 3 when divided by 4; these are the first two and the
  // last.
  for (std::size_t block : {3u, 7u, 55u})
    EXPECT_TRUE(
        std::equal(start.begin(), start.end(), a.begin() + static_cast<std::ptrdiff_t>(block * 65536)));
}

TEST(SelfcheckSample, CorrectStreamLayerPassesAllSix) {
  const auto results = run_stream_checks();
  ASSERT_EQ(results.size(), 6u);
  const char* names[] = {"stream-roundtrip",     "stream-tamper",  "stream-truncate-tail",
                         "stream-truncate-data", "stream-reorder", "stream-wrong-key"};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(results[i].name, names[i]);
    EXPECT_EQ(results[i].status, CheckStatus::Ok) << results[i].name << ": " << results[i].detail;
  }
  stream::StreamKeys k;
  auto backup = build_sample_backup(k, make_test_archive());
  ASSERT_TRUE(backup) << backup.error();
  SampleStream layer;
  // The archive is 3.5 MiB, which would fill four 1 MiB chunks if stored as it is. Three come out
  // because the text blocks compress. Three is also the least that the removal and reorder checks
  // accept, so a change in archive or compression shows up here.
  EXPECT_EQ(layer.open(*backup, k), 3u);
}

// Nothing to store still means one sealed data chunk, and reading it back with an expected length
// of 0 must succeed and give no bytes.
TEST(SelfcheckSample, EmptyArchiveStillHasOneDataChunk) {
  stream::StreamKeys k;
  std::fill_n(k.data_key.data(), 32, std::uint8_t{1});
  std::fill_n(k.manifest_key.data(), 32, std::uint8_t{2});
  auto backup = build_sample_backup(k, {});
  ASSERT_TRUE(backup) << backup.error();
  SampleStream layer;
  EXPECT_EQ(layer.open(*backup, k), 1u);
  auto back = read_back_sample(*backup, k, 0);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(back->empty());
}

// Overwrites `to` in place and takes both keys to be 32 bytes long.
void copy_keys(stream::StreamKeys& to, const stream::StreamKeys& from) {
  std::copy_n(from.data_key.data(), 32, to.data_key.data());
  std::copy_n(from.manifest_key.data(), 32, to.manifest_key.data());
}

// Faulty stream layers, each the kind of bug a check is there to catch.
struct IgnoresManifestKey : SampleStream {
  // Keys of the latest build. They must be set before open or read_back is called, and
  // run_stream_checks does build first.
  stream::StreamKeys right;
  std::expected<Bytes, std::string> build(const stream::StreamKeys& k,
                                          std::span<const std::uint8_t> a) override {
    copy_keys(right, k);
    return SampleStream::build(k, a);
  }
  // Keeps the caller's data key and replaces only the manifest key, so a wrong data key is still
  // refused.
  stream::StreamKeys with_right_manifest(const stream::StreamKeys& k) {
    stream::StreamKeys m;
    copy_keys(m, k);
    std::copy_n(right.manifest_key.data(), 32, m.manifest_key.data());
    return m;
  }
  std::expected<std::uint32_t, std::string> open(std::span<const std::uint8_t> b,
                                                 const stream::StreamKeys& k) override {
    return SampleStream::open(b, with_right_manifest(k));
  }
  std::expected<Bytes, std::string> read_back(std::span<const std::uint8_t> b, const stream::StreamKeys& k,
                                              std::uint64_t n) override {
    return SampleStream::read_back(b, with_right_manifest(k), n);
  }
};

// Hands back the first archive it was given, whatever it is asked to read.
struct TrustingReader : SampleStream {
  Bytes archive;
  bool built = false;
  std::expected<Bytes, std::string> build(const stream::StreamKeys& k,
                                          std::span<const std::uint8_t> a) override {
    // Only the first build is kept. run_stream_checks builds the full archive first and the empty
    // one later, so the empty read gets the full archive back and fails.
    if (!built) archive.assign(a.begin(), a.end());
    built = true;
    return SampleStream::build(k, a);
  }
  std::expected<Bytes, std::string> read_back(std::span<const std::uint8_t>, const stream::StreamKeys&,
                                              std::uint64_t) override {
    return archive;
  }
};

// With no sample to work on, only the setup path of run_stream_checks runs.
struct FailingWriter : SampleStream {
  std::expected<Bytes, std::string> build(const stream::StreamKeys&, std::span<const std::uint8_t>) override {
    return std::unexpected(std::string("io error: disk full"));
  }
};

// Opens for real, so a wrong manifest key is still refused; only the reported count changes, to
// one below the three needed.
struct TwoChunks : SampleStream {
  std::expected<std::uint32_t, std::string> open(std::span<const std::uint8_t> b,
                                                 const stream::StreamKeys& k) override {
    auto r = SampleStream::open(b, k);
    return r ? std::expected<std::uint32_t, std::string>(2) : r;
  }
};

// Flips the top bit of the middle byte and keeps the length, so only a comparison of the contents
// can notice. An empty result is left alone, as it has no byte to flip.
struct FlipsAByte : SampleStream {
  std::expected<Bytes, std::string> read_back(std::span<const std::uint8_t> b, const stream::StreamKeys& k,
                                              std::uint64_t n) override {
    auto r = SampleStream::read_back(b, k, n);
    if (r && !r->empty()) (*r)[r->size() / 2] ^= 0x80;
    return r;
  }
};

// read_back stays real, and the base version does not go through this override, so the round trip
// passes and the fault first shows when the sample is opened.
struct UnreadableManifest : SampleStream {
  std::expected<std::uint32_t, std::string> open(std::span<const std::uint8_t>,
                                                 const stream::StreamKeys&) override {
    return std::unexpected(std::string("authentication failed"));
  }
};

// Reduces each result to status and detail; the position in the list stands for the check's name.
std::vector<std::pair<CheckStatus, std::string>> outcome(SampleStream& layer) {
  std::vector<std::pair<CheckStatus, std::string>> out;
  for (const auto& r : run_stream_checks(layer)) out.emplace_back(r.status, r.detail);
  return out;
}

using enum CheckStatus;

TEST(SelfcheckSample, FaultyLayersFailTheirChecks) {
  IgnoresManifestKey ignores;
  // Set A opens here because its manifest key is swapped for the right one, while set B still
  // fails on the data key.
  EXPECT_EQ(
      outcome(ignores)[5],
      std::make_pair(Fail, std::string("wrong manifest key rejected: false, wrong data key rejected: true")));

  TrustingReader trusting;
  // The full archive matches, so the round trip fails only at its empty half. open is inherited,
  // which is why the wrong manifest key is still rejected.
  const auto t = outcome(trusting);
  EXPECT_EQ(t[0].first, Fail);
  EXPECT_EQ(t[0].second, "empty archive came back non-empty");
  EXPECT_EQ(t[1], std::make_pair(Fail, std::string("the damaged backup was accepted")));
  EXPECT_EQ(t[2], std::make_pair(Fail, std::string("the damaged backup was accepted")));
  EXPECT_EQ(t[3], std::make_pair(Fail, std::string("backup with a chunk removed read back as the original")));
  EXPECT_EQ(t[4], std::make_pair(Fail, std::string("the damaged backup was accepted")));
  EXPECT_EQ(
      t[5],
      std::make_pair(Fail, std::string("wrong manifest key rejected: true, wrong data key rejected: false")));

  FailingWriter failing;
  const auto f = outcome(failing);
  EXPECT_EQ(f[0], std::make_pair(Fail, std::string("write failed: io error: disk full")));
  for (std::size_t i = 1; i < 6; ++i) EXPECT_EQ(f[i], std::make_pair(Skip, std::string("setup failed")));

  TwoChunks two;
  const auto c = outcome(two);
  EXPECT_EQ(c[3],
            std::make_pair(Fail, std::string("test archive produced only 2 data chunks, need at least 3")));
  EXPECT_EQ(c[4], c[3]);
  // The wrong-key check looks only at whether open succeeds, not at the count, so the false 2 does
  // not disturb it.
  EXPECT_EQ(c[5].first, Ok);

  FlipsAByte flips;
  EXPECT_EQ(outcome(flips)[0],
            std::make_pair(Fail, std::string("archive bytes differ after the round trip")));

  UnreadableManifest unreadable;
  const auto u = outcome(unreadable);
  EXPECT_EQ(u[0].first, Ok);
  // The round trip already holds index 0, so the failed open lands on index 1 and four checks are
  // skipped.
  EXPECT_EQ(u[1], std::make_pair(Fail, std::string("manifest unreadable: authentication failed")));
  for (std::size_t i = 2; i < 6; ++i) EXPECT_EQ(u[i], std::make_pair(Skip, std::string("setup failed")));
}

}  // namespace
}  // namespace carrivo::cli
