// The self-check's sample backup: a test archive written into an encrypted backup in memory under
// fixed test keys, read back, and refused once damaged or read with the wrong keys.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/stream/format.hpp"

namespace carrivo::cli {

enum class CheckStatus { Ok, Fail, Skip };

struct CheckResult {
  std::string name;
  CheckStatus status = CheckStatus::Ok;
  std::string detail;  // why it failed or was skipped
};

using Bytes = std::vector<std::uint8_t>;

// xorshift64* bytes: the state starts as seed | 1; each word goes out least significant byte first.
Bytes xorshift_bytes(std::uint64_t seed, std::size_t len);

// The 3,670,016-byte test archive: 56 blocks of 64 KiB, every fourth one text, the rest random.
inline constexpr std::size_t kTestArchiveLen = 3670016;
Bytes make_test_archive();

// The stream layer as the checks use it; the default talks to the real writer and reader, a test
// puts a faulty layer in its place.
class SampleStream {
 public:
  virtual ~SampleStream() = default;
  // The whole encrypted backup of `archive`, or the display text of the first error.
  virtual std::expected<Bytes, std::string> build(const stream::StreamKeys& keys,
                                                  std::span<const std::uint8_t> archive);
  // Opens the backup and gives the trailer's data chunk count, or the stream error's text.
  virtual std::expected<std::uint32_t, std::string> open(std::span<const std::uint8_t> backup,
                                                         const stream::StreamKeys& keys);
  // The archive read back out, or "manifest: {}" / "archive: {}" with the stream error's text.
  virtual std::expected<Bytes, std::string> read_back(std::span<const std::uint8_t> backup,
                                                      const stream::StreamKeys& keys,
                                                      std::uint64_t expected_len);
};

std::expected<Bytes, std::string> build_sample_backup(const stream::StreamKeys& keys,
                                                      std::span<const std::uint8_t> archive);
std::expected<Bytes, std::string> read_back_sample(std::span<const std::uint8_t> backup,
                                                   const stream::StreamKeys& keys,
                                                   std::uint64_t expected_len);

// The six stream checks, in print order.
std::vector<CheckResult> run_stream_checks();
std::vector<CheckResult> run_stream_checks(SampleStream& layer);

}  // namespace carrivo::cli
