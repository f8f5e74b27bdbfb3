/*
 * Builds a repeatable test archive, seals it into an encrypted backup in memory, and checks that
 * the stream layer reads it back intact and refuses damaged copies and wrong keys. The checks
 * reach the real writer and reader only through SampleStream's virtual methods, so another layer
 * can stand in. One sealed sample serves the checks, and each damage is done to a copy of it. The
 * damage offsets rest on the layout constants below and must change with the stream format. If the
 * sample cannot be built or opened, the checks that need it are reported as skipped, so the list
 * still has six entries.
 */
#include "cli/commands/selfcheck_sample.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/stream/reader.hpp"
#include "core/stream/sink.hpp"
#include "core/stream/source.hpp"
#include "core/stream/writer.hpp"

namespace carrivo::cli {

namespace {

// kBlock * kBlocks must equal kTestArchiveLen (65536 * 56 = 3,670,016): make_test_archive
// allocates the latter and fills by the former, so a larger product would write past the end.
constexpr std::size_t kBlock = 65536;
constexpr std::size_t kBlocks = 56;
constexpr std::uint64_t kSealedChunk = 1048592;  // 1 MiB of ciphertext and its 16-byte tag
constexpr std::uint64_t kFirstChunk = 32;        // after the header
constexpr std::uint64_t kTamperOffset = 1032;    // 1000 bytes into the first data chunk

// Fills each key with one repeated byte, so key sets differ in a way that is plain to see.
stream::StreamKeys keys_of(std::uint8_t data, std::uint8_t manifest) {
  stream::StreamKeys k;
  std::fill_n(k.data_key.data(), k.data_key.size(), data);
  std::fill_n(k.manifest_key.data(), k.manifest_key.size(), manifest);
  return k;
}

// The two keys differ from each other, so a layer that mixed them up when reading would not go
// unnoticed.
stream::StreamKeys test_keys() { return keys_of(0x5A, 0xA5); }
// Set A: both keys wrong. Set B: A's data key with the right manifest key.
stream::StreamKeys wrong_keys_a() { return keys_of(0x3C, 0xC3); }
stream::StreamKeys wrong_keys_b() { return keys_of(0x3C, 0xA5); }

// The doubled braces are fmt's escapes for literal ones. The text names archive_len before
// data_chunks, the reverse of the parameter order. The creation time is fixed, so the manifest
// depends on the two numbers alone.
std::string self_check_manifest(std::uint32_t chunks, std::uint64_t archive_len) {
  return fmt::format(
      R"({{"v":1,"created":"2026-01-01T00:00:00Z","tool":"selfcheck","source_os":"test","archive_len":{},"data_chunks":{},"items":[]}})",
      archive_len, chunks);
}

CheckResult ok(std::string name) { return {std::move(name), CheckStatus::Ok, {}}; }
CheckResult fail(std::string name, std::string detail) {
  return {std::move(name), CheckStatus::Fail, std::move(detail)};
}
CheckResult skip(std::string name, std::string detail) {
  return {std::move(name), CheckStatus::Skip, std::move(detail)};
}

// Indexed by check number, in print order; the skip loops in run_stream_checks count on six names.
constexpr const char* kNames[] = {"stream-roundtrip",     "stream-tamper",  "stream-truncate-tail",
                                  "stream-truncate-data", "stream-reorder", "stream-wrong-key"};

}  // namespace

Bytes xorshift_bytes(std::uint64_t seed, std::size_t len) {
  Bytes out;
  out.reserve(len + 8);
  // Setting the low bit keeps the state from being zero, which the shifts and xors would never
  // leave. It also makes seeds 0 and 1 give the same bytes.
  std::uint64_t state = seed | 1;
  // Whole 8-byte words are appended, so the output can overshoot by up to 7 bytes: for len 5 it
  // grows to 8 and is then cut to 5. The reserve of len + 8 covers that, and len 0 skips the loop.
  while (out.size() < len) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    const std::uint64_t word = state * 0x2545F4914F6CDD1DULL;
    for (int b = 0; b < 8; ++b) out.push_back(static_cast<std::uint8_t>(word >> (8 * b)));
  }
  out.resize(len);
  return out;
}

// Blocks 3, 7, ... 55 are text, 14 in all, and the other 42 are random. The random part is 42 *
// 65536 = 2,752,512 bytes, which hardly compresses and so keeps the sealed stream above two full 1
// MiB chunks, as the chunk checks need.
Bytes make_test_archive() {
  static constexpr std::string_view kText = "carrivo selfcheck ";
  Bytes archive(kTestArchiveLen);
  for (std::size_t i = 0; i < kBlocks; ++i) {
    std::uint8_t* block = archive.data() + i * kBlock;
    if (i % 4 == 3) {
      // The phrase restarts at each text block, so such a block begins with "carrivo" wherever it
      // lies.
      for (std::size_t j = 0; j < kBlock; ++j) block[j] = static_cast<std::uint8_t>(kText[j % kText.size()]);
    } else {
      // Each random block gets its own seed, with the product wrapping modulo 2^64. The + 1 keeps
      // block 0 from being seeded with 0.
      const Bytes random = xorshift_bytes((i + 1) * 0x9E3779B97F4A7C15ULL, kBlock);
      std::copy(random.begin(), random.end(), block);
    }
  }
  return archive;
}

std::expected<Bytes, std::string> SampleStream::build(const stream::StreamKeys& keys,
                                                      std::span<const std::uint8_t> archive) {
  stream::MemorySink sink;
  auto writer = stream::create_stream_writer(sink, keys);
  if (!writer) return std::unexpected(writer.error().message());
  if (auto w = writer->write_archive_bytes(archive); !w) return std::unexpected(w.error().text());
  const std::uint64_t len = archive.size();
  // The manifest states the data chunk count, which is known only once the data is finished, so it
  // is made in this callback. The archive length is captured because the callback's second
  // argument is not used.
  auto done = stream::finish_stream(std::move(*writer), [len](std::uint32_t chunks, std::uint64_t) {
    return stream::ManifestResult(self_check_manifest(chunks, len));
  });
  if (!done) return std::unexpected(stream::finish_error_message(done.error()));
  return sink.take();
}

std::expected<std::uint32_t, std::string> SampleStream::open(std::span<const std::uint8_t> backup,
                                                             const stream::StreamKeys& keys) {
  stream::MemorySource source(backup);
  auto opened = stream::open_backup_stream(source, keys);
  if (!opened) return std::unexpected(opened.error().message());
  return opened->data_chunk_count;
}

// Opens the backup itself, so no earlier call to open is needed. The prefix tells which stage
// refused it. If reading fails midway, the bytes already in the sink are dropped and only the
// error is returned.
std::expected<Bytes, std::string> SampleStream::read_back(std::span<const std::uint8_t> backup,
                                                          const stream::StreamKeys& keys,
                                                          std::uint64_t expected_len) {
  stream::MemorySource source(backup);
  auto opened = stream::open_backup_stream(source, keys);
  if (!opened) return std::unexpected("manifest: " + opened.error().message());
  stream::MemorySink sink;
  if (auto r = stream::read_data_stream(source, keys, *opened, expected_len, sink); !r)
    return std::unexpected("archive: " + r.error().message());
  return sink.take();
}

std::expected<Bytes, std::string> build_sample_backup(const stream::StreamKeys& keys,
                                                      std::span<const std::uint8_t> archive) {
  SampleStream layer;
  return layer.build(keys, archive);
}

std::expected<Bytes, std::string> read_back_sample(std::span<const std::uint8_t> backup,
                                                   const stream::StreamKeys& keys,
                                                   std::uint64_t expected_len) {
  SampleStream layer;
  return layer.read_back(backup, keys, expected_len);
}

std::vector<CheckResult> run_stream_checks() {
  SampleStream layer;
  return run_stream_checks(layer);
}

// The checks in the order selfcheck prints them, each a few lines on the same sample archive: read top
// to bottom, as the list of what a working stream layer must do.
std::vector<CheckResult> run_stream_checks(SampleStream& layer) {
  std::vector<CheckResult> results;
  const stream::StreamKeys keys = test_keys();
  const Bytes archive = make_test_archive();
  // A failed build is charged to the first check, and the other five are skipped.
  auto sample_r = layer.build(keys, archive);
  if (!sample_r) {
    results.push_back(fail(kNames[0], "write failed: " + sample_r.error()));
    for (std::size_t i = 1; i < 6; ++i) results.push_back(skip(kNames[i], "setup failed"));
    return results;
  }
  const Bytes sample = std::move(*sample_r);

  // stream-roundtrip: the test archive, then the empty archive.
  results.push_back([&] {
    {
      const Bytes copy = sample;
      auto back = layer.read_back(copy, keys, kTestArchiveLen);
      if (!back) return fail(kNames[0], back.error());
      if (*back != archive) return fail(kNames[0], "archive bytes differ after the round trip");
    }
    // With no data the expected length is 0. This also catches a layer that hands back leftovers
    // of the earlier archive.
    auto empty = layer.build(keys, {});
    if (!empty) return fail(kNames[0], "empty write failed: " + empty.error());
    auto back = layer.read_back(*empty, keys, 0);
    if (!back) return fail(kNames[0], "empty archive: " + back.error());
    if (!back->empty()) return fail(kNames[0], "empty archive came back non-empty");
    return ok(kNames[0]);
  }());

  // Filled from the opened sample; the two chunk checks need it. The round trip has its result by
  // now, so a failed open is charged to stream-tamper and the remaining four are skipped.
  std::uint32_t chunks = 0;
  {
    const Bytes copy = sample;
    auto opened = layer.open(copy, keys);
    if (!opened) {
      results.push_back(fail(kNames[1], "manifest unreadable: " + opened.error()));
      for (std::size_t i = 2; i < 6; ++i) results.push_back(skip(kNames[i], "setup failed"));
      return results;
    }
    chunks = *opened;
  }

  // A damaged copy must be refused, whatever the error.
  const auto refused = [&](const char* name, const auto& damage) {
    // A fresh copy for each call, so one check's damage does not carry over into the next.
    Bytes copy = sample;
    damage(copy);
    return layer.read_back(copy, keys, kTestArchiveLen) ? fail(name, "the damaged backup was accepted")
                                                        : ok(name);
  };
  results.push_back(refused(kNames[1], [](Bytes& b) { b[kTamperOffset] ^= 1; }));
  results.push_back(refused(kNames[2], [](Bytes& b) { b.resize(b.size() - 10); }));

  // The offsets below assume that the first two chunks have full size, and only the last may be
  // shorter, so at least three are needed. Too few is a failure and not a skip, since the archive
  // was built to give enough.
  if (chunks < 3) {
    const std::string detail =
        fmt::format("test archive produced only {} data chunks, need at least 3", chunks);
    results.push_back(fail(kNames[3], detail));
    results.push_back(fail(kNames[4], detail));
  } else {
    results.push_back([&] {
      Bytes copy = sample;
      // The second chunk starts at 32 + 1048592 = 1048624 and ends before 2097216. Removing
      // exactly that range leaves the other chunks whole and aligned, so the reader must notice
      // the gap itself.
      const auto second = copy.begin() + static_cast<std::ptrdiff_t>(kFirstChunk + kSealedChunk);
      copy.erase(second, second + static_cast<std::ptrdiff_t>(kSealedChunk));
      // Not done through refused, because the message separates a reader that returned the
      // original anyway from one that accepted altered data.
      auto back = layer.read_back(copy, keys, kTestArchiveLen);
      if (!back) return ok(kNames[3]);
      return fail(kNames[3], *back == archive ? "backup with a chunk removed read back as the original"
                                              : "backup with a chunk removed was accepted");
    }());
    // Swaps bytes 32 to 1048623 with the equally long range after them. Both chunks stay intact,
    // so only their position is wrong.
    results.push_back(refused(kNames[4], [](Bytes& b) {
      const auto first = b.begin() + static_cast<std::ptrdiff_t>(kFirstChunk);
      std::swap_ranges(first, first + static_cast<std::ptrdiff_t>(kSealedChunk),
                       first + static_cast<std::ptrdiff_t>(kSealedChunk));
    }));
  }

  // Set A must fail at opening. Set B has the right manifest key, so it must open and then fail on
  // the data. If B does not open, data_rejected stays false, so a layer that refuses everything
  // cannot pass.
  results.push_back([&] {
    const stream::StreamKeys a = wrong_keys_a();
    const stream::StreamKeys b = wrong_keys_b();
    bool manifest_rejected = false;
    {
      const Bytes copy = sample;
      manifest_rejected = !layer.open(copy, a);
    }
    bool data_rejected = false;
    {
      const Bytes copy = sample;
      if (layer.open(copy, b)) data_rejected = !layer.read_back(copy, b, kTestArchiveLen);
    }
    if (manifest_rejected && data_rejected) return ok(kNames[5]);
    return fail(kNames[5], fmt::format("wrong manifest key rejected: {}, wrong data key rejected: {}",
                                       manifest_rejected, data_rejected));
  }());
  return results;
}

}  // namespace carrivo::cli
