/*
 * Builds encrypted backup files in memory and stores them on a server for tests. Archive bytes
 * pass through a stream writer into a memory sink; finishing the stream then calls back for the
 * manifest text, once the chunk count and archive length are known. One group of helpers takes
 * ready archive bytes and varies only that callback, while the other packs folders or items and
 * lets the archive writer feed the stream. Encryption, packing and upload errors are thrown as
 * std::runtime_error, whereas the helpers that start from a code text record gtest failures.
 */
#include "support/stored_backup.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/backup/upload.hpp"
#include "core/code/code.hpp"
#include "core/pack/archive_writer.hpp"
#include "core/pack/pack.hpp"
#include "core/pack/scan_options.hpp"
#include "core/stream/format.hpp"
#include "core/stream/sink.hpp"
#include "core/stream/writer.hpp"
#include "core/text/text.hpp"
#include "support/http_client.hpp"
#include "support/pseudo_random.hpp"

namespace carrivo::testing {

kdf::Keys keys_of_code(std::string_view code_text) {
  auto code = code::parse_code(code_text);
  EXPECT_TRUE(code) << "bad test code";
  auto keys = kdf::derive_keys(*code);
  EXPECT_TRUE(keys);
  return std::move(*keys);
}

kdf::Keys make_test_keys(std::uint32_t seed) {
  kdf::Keys k;
  // 112 bytes in all: 96 for three 32-byte keys and a tail of 16 for the lookup id.
  const std::vector<std::uint8_t> bytes = pseudo_random_bytes(3 * 32 + 16, seed);
  for (std::size_t i = 0; i < 32; ++i) {
    // The keys take turns through the first 96 bytes: i = 0 reads bytes 0, 1 and 2, and i = 31
    // reads 93, 94 and 95, so no two keys share a byte.
    k.data_key.data()[i] = bytes[3 * i];
    k.manifest_key.data()[i] = bytes[3 * i + 1];
    k.write_token.data()[i] = bytes[3 * i + 2];
  }
  // The tail starts at offset 96, past the key bytes, and its 16 bytes become 32 hex digits.
  k.lookup_id = text::hex_encode(std::span(bytes).subspan(3 * 32));
  return k;
}

// Common core of the three encrypt helpers below, which differ only in the producer they pass.
std::vector<std::uint8_t> encrypt_backup_with_producer(const kdf::Keys& keys,
                                                       std::span<const std::uint8_t> archive,
                                                       const stream::ManifestProducer& produce) {
  // Declared before the writer, so it is destroyed after it.
  stream::MemorySink sink;
  const stream::StreamKeys sk = stream::stream_keys(keys);
  auto writer = stream::create_stream_writer(sink, sk);
  if (!writer) throw std::runtime_error("stream writer: " + writer.error().message());
  // Written in pieces, as the archive writer does.
  for (std::size_t at = 0; at < archive.size(); at += 1 << 20) {
    // The last piece is cut to what remains: an archive of 2.5 MiB goes in as 1 MiB, 1 MiB and 512
    // KiB. An empty archive skips the loop and the stream is finished without a write.
    const auto piece = archive.subspan(at, std::min<std::size_t>(1 << 20, archive.size() - at));
    if (auto r = writer->write_archive_bytes(piece); !r)
      throw std::runtime_error("write: " + r.error().message);
  }
  if (auto r = stream::finish_stream(std::move(*writer), produce); !r)
    throw std::runtime_error("finish: " + stream::finish_error_message(r.error()));
  // Reached only after a successful finish; a stream that failed has thrown above, so no partial
  // file is returned.
  return sink.take();
}

std::vector<std::uint8_t> encrypt_backup(const kdf::Keys& keys, std::span<const std::uint8_t> archive,
                                         const manifest::Manifest& m) {
  return encrypt_backup_with_producer(
      keys, archive, [&](std::uint32_t chunks, std::uint64_t len) -> stream::ManifestResult {
        auto text = manifest::serialize_manifest(m, chunks, len);
        // A serializer error is handed back through the producer's result; the core above throws
        // when finishing fails.
        if (!text) return std::unexpected(text.error());
        return std::string(text->begin(), text->end());
      });
}

std::vector<std::uint8_t> encrypt_backup_claiming(const kdf::Keys& keys, std::span<const std::uint8_t> archive,
                                                  const manifest::Manifest& m, std::uint64_t archive_len) {
  return encrypt_backup_with_producer(
      keys, archive, [&](std::uint32_t chunks, std::uint64_t) -> stream::ManifestResult {
        // The stream's real length is dropped in favour of archive_len, but the chunk count stays
        // the real one. With a 10-byte archive and archive_len 1000, the manifest is given 1000.
        auto text = manifest::serialize_manifest(m, chunks, archive_len);
        if (!text) return std::unexpected(text.error());
        return std::string(text->begin(), text->end());
      });
}

std::vector<std::uint8_t> encrypt_backup_with_manifest_text(const kdf::Keys& keys,
                                                            std::span<const std::uint8_t> archive,
                                                            const std::string& manifest_json) {
  // Neither stream figure is used and the text is not parsed here, so malformed JSON can be put in
  // a backup too.
  return encrypt_backup_with_producer(
      keys, archive,
      [&](std::uint32_t, std::uint64_t) -> stream::ManifestResult { return manifest_json; });
}

void upload_backup(const client::ServerClient& c, const kdf::Keys& keys, std::span<const std::uint8_t> file,
                   bool update) {
  // The caller must know whether a backup is already stored: a refused create is not retried as an
  // update. Either way the session is opened for the same size that the part upload is given.
  auto session =
      update ? client::update_backup(c, keys, file.size()) : client::create_backup(c, keys, file.size());
  if (!session) throw std::runtime_error("open upload: " + session.error().message());
  auto done = backup::upload_parts(c, keys, file.size(), file, *session, 1, {}, {});
  if (!done) throw std::runtime_error("upload: " + done.error().message());
}

std::vector<std::uint8_t> pack_backup(const kdf::Keys& keys, const std::vector<FolderSource>& folders) {
  const pack::ScanOptions options = pack::default_scan_options();
  std::vector<pack::PackedItem> items;
  for (const FolderSource& f : folders) {
    auto item = pack::pack_folder(f.folder, f.name, options);
    // One folder that cannot be packed ends the call before any stream is created.
    if (!item) throw std::runtime_error("pack: " + item.error().message());
    items.push_back(std::move(*item));
  }
  return pack_items_backup(keys, std::move(items));
}

std::vector<std::uint8_t> pack_items_backup(const kdf::Keys& keys, std::vector<pack::PackedItem> items) {
  const pack::ScanOptions options = pack::default_scan_options();
  stream::MemorySink sink;
  const stream::StreamKeys sk = stream::stream_keys(keys);
  auto writer = stream::create_stream_writer(sink, sk);
  if (!writer) throw std::runtime_error("stream writer: " + writer.error().message());
  // Writes the archive straight into the stream and yields the manifest, which is serialized only
  // at the finish, when the totals exist.
  auto m = pack::write_archive(std::move(items), options, *writer);
  if (!m) throw std::runtime_error("archive: " + m.error().message());
  auto finished = stream::finish_stream(
      std::move(*writer),
      [&](std::uint32_t chunks, std::uint64_t len) -> stream::ManifestResult {
        auto text = manifest::serialize_manifest(*m, chunks, len);
        if (!text) return std::unexpected(text.error());
        return std::string(text->begin(), text->end());
      });
  if (!finished) throw std::runtime_error("finish: " + stream::finish_error_message(finished.error()));
  return sink.take();
}

client::ServerClient test_client(const std::string& base_url) {
  auto c = client::new_client(base_url);
  if (!c) throw std::runtime_error("client: " + c.error().message());
  // Retries are part of the client's own tests; here they only slow failures down.
  c->set_retry_unit_for_tests(std::chrono::milliseconds(1));
  return std::move(*c);
}

// Costs a full derivation, because the id comes out together with the keys.
std::string lookup_id_of(std::string_view code_text) { return keys_of_code(code_text).lookup_id; }

// Returns the id even when the client or the upload failed, so the recorded gtest failure, not the
// return value, tells the outcome.
std::string store_backup(const std::string& base_url, std::string_view code_text,
                         std::span<const std::uint8_t> bytes) {
  const kdf::Keys keys = keys_of_code(code_text);
  auto client = client::new_client(base_url);
  EXPECT_TRUE(client);
  // EXPECT_TRUE does not leave the function, so this return keeps the dereference below from an
  // empty result.
  if (!client) return keys.lookup_id;
  try {
    // Uses the default, create rather than update, so a second call with the same code asks for a
    // create again.
    upload_backup(*client, keys, bytes);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  return keys.lookup_id;
}

// Asks through the plain http helper instead of ServerClient, so the caller compares a raw status
// number.
long meta_status(const std::string& base_url, const std::string& lookup_id) {
  return http("GET", base_url + "/api/backups/" + lookup_id + "/meta").status;
}

}  // namespace carrivo::testing
