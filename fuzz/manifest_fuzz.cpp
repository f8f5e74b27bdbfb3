// Fuzz target: a decrypted manifest text (outside input: it comes from a backup file). The reader
// must never crash or recurse without bound, and every manifest it accepts must write back to a text
// that reads as the same manifest and writes the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/manifest/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace carrivo::manifest;
  auto parsed = parse_manifest_json(std::span<const std::uint8_t>(data, size));
  if (!parsed) {
    if (parsed.error().text().empty() || parsed.error().line() == 0) std::abort();
    return 0;
  }
  // Every text the reader accepted is well-formed UTF-8, so writing cannot fail.
  auto written = serialize_manifest(*parsed, parsed->data_chunks, parsed->archive_len);
  if (!written) std::abort();
  auto back = parse_manifest_json(std::span<const std::uint8_t>(*written));
  if (!back || !(*back == *parsed)) std::abort();
  auto rewritten = serialize_manifest(*back, back->data_chunks, back->archive_len);
  if (!rewritten || *rewritten != *written) std::abort();
  return 0;
}
