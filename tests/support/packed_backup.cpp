/*
 * Packs the items into an archive, encrypts it straight into memory under keys derived from the
 * code's text, and ends the stream with a manifest describing what was written.
 */
#include "support/packed_backup.hpp"

#include <gtest/gtest.h>

#include "core/code/code.hpp"
#include "core/discover/scan_options.hpp"
#include "core/kdf/kdf.hpp"
#include "core/manifest/manifest.hpp"
#include "core/pack/archive_writer.hpp"
#include "core/stream/sink.hpp"
#include "core/stream/writer.hpp"

namespace carrivo::testing {

std::vector<std::uint8_t> packed_backup(std::string_view code_text, std::vector<pack::PackedItem> items) {
  auto code = code::parse_code(code_text);
  EXPECT_TRUE(code);
  auto keys = kdf::derive_keys(*code);
  EXPECT_TRUE(keys);
  stream::MemorySink sink;
  auto writer = stream::create_stream_writer(sink, stream::stream_keys(*keys));
  EXPECT_TRUE(writer);
  auto m = pack::write_archive(std::move(items), discover::default_scan_options(), *writer);
  EXPECT_TRUE(m) << (m ? "" : m.error().message());
  // The manifest is serialized only at this point because it takes the chunk count and length,
  // which finish_stream passes to the callback; an error in serializing goes back as its message
  // text.
  auto done = stream::finish_stream(
      std::move(*writer),
      [&](std::uint32_t chunks, std::uint64_t len) -> std::expected<std::string, std::string> {
        auto json = manifest::serialize_manifest(*m, chunks, len);
        if (!json) return std::unexpected(json.error().message());
        return std::string(json->begin(), json->end());
      });
  EXPECT_TRUE(done);
  return sink.take();
}

}  // namespace carrivo::testing
