// Backups made for tests and put on a running carrivo-server the way the backup command stores one
// (create, every part, complete): keys without a slow derivation, a backup file encrypted in memory
// around any archive and any manifest (hostile ones included), or packed from folders.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/server_client.hpp"
#include "core/kdf/kdf.hpp"
#include "core/manifest/manifest.hpp"
#include "core/pack/pack.hpp"
#include "platform/fs.hpp"

namespace carrivo::testing {

// The keys of a code, through the full (slow) derivation.
kdf::Keys keys_of_code(std::string_view code_text);

// Keys filled from `seed`, with a lookup id of 32 lowercase hex digits. Not derived from a code:
// the server and the stream only need well-formed keys.
kdf::Keys make_test_keys(std::uint32_t seed);

// The whole backup file of `archive`, its manifest made from `manifest` with the final data chunk
// count and archive length filled in (as the backup command's manifest producer does).
std::vector<std::uint8_t> encrypt_backup(const kdf::Keys& keys, std::span<const std::uint8_t> archive,
                                         const manifest::Manifest& manifest);
// The same with the manifest claiming `archive_len` bytes of archive, whatever `archive` holds.
std::vector<std::uint8_t> encrypt_backup_claiming(const kdf::Keys& keys, std::span<const std::uint8_t> archive,
                                                  const manifest::Manifest& manifest, std::uint64_t archive_len);
// The same around a manifest text given as it stands.
std::vector<std::uint8_t> encrypt_backup_with_manifest_text(const kdf::Keys& keys,
                                                            std::span<const std::uint8_t> archive,
                                                            const std::string& manifest_json);

// Stores the file on the server under the keys' lookup id (create, or update when one is stored).
// Throws std::runtime_error on failure.
void upload_backup(const client::ServerClient& client, const kdf::Keys& keys,
                   std::span<const std::uint8_t> file, bool update = false);

client::ServerClient test_client(const std::string& base_url);

// Stores `bytes` as the backup of `code_text` and returns the code's lookup id. Fails the test when
// the server refuses.
std::string store_backup(const std::string& base_url, std::string_view code_text,
                         std::span<const std::uint8_t> bytes);
// The lookup id of a code.
std::string lookup_id_of(std::string_view code_text);
// The server's answer to a meta request for the id: its HTTP status.
long meta_status(const std::string& base_url, const std::string& lookup_id);

}  // namespace carrivo::testing

namespace carrivo::testing {

// A folder to back up and its archive name.
struct FolderSource {
  platform::fs::Path folder;
  std::string name;
};

// The folders packed and written by the program's own pack and archive writer into a backup file.
std::vector<std::uint8_t> pack_backup(const kdf::Keys& keys, const std::vector<FolderSource>& folders);
// Any packed items (folders, file sets, secret ones) written the same way.
std::vector<std::uint8_t> pack_items_backup(const kdf::Keys& keys, std::vector<pack::PackedItem> items);

}  // namespace carrivo::testing
