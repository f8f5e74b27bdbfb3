#include "support/stored_backup.hpp"

#include <gtest/gtest.h>

#include "core/client/server_client.hpp"
#include "core/client/upload.hpp"
#include "core/code/code.hpp"
#include "core/kdf/kdf.hpp"
#include "support/http_client.hpp"

namespace carrivo::testing {

namespace {

kdf::Keys keys_of(std::string_view code_text) {
  auto code = code::parse_code(code_text);
  EXPECT_TRUE(code) << "bad test code";
  auto keys = kdf::derive_keys(*code);
  EXPECT_TRUE(keys);
  return std::move(*keys);
}

}  // namespace

std::string lookup_id_of(std::string_view code_text) { return keys_of(code_text).lookup_id; }

std::string store_backup(const std::string& base_url, std::string_view code_text,
                         std::span<const std::uint8_t> bytes) {
  const kdf::Keys keys = keys_of(code_text);
  auto client = client::new_client(base_url);
  EXPECT_TRUE(client);
  auto session = client::create_backup(*client, keys, bytes.size());
  EXPECT_TRUE(session) << (session ? "" : session.error().message());
  if (!session) return keys.lookup_id;
  auto done = client::upload_parts(*client, keys, bytes.size(), bytes, *session, 1, {}, {});
  EXPECT_TRUE(done) << (done ? "" : done.error().message());
  return keys.lookup_id;
}

long meta_status(const std::string& base_url, const std::string& lookup_id) {
  return http("GET", base_url + "/api/backups/" + lookup_id + "/meta").status;
}

}  // namespace carrivo::testing
