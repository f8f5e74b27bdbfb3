// The encrypted pending backup file: the ticked items packed and encrypted into it with the lines of
// the final summary, its size limit, and the check after an update that the server's stored file
// ends with what was uploaded.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/backup/backup_error.hpp"
#include "core/client/server_client.hpp"
#include "core/kdf/kdf.hpp"
#include "core/manifest/manifest.hpp"
#include "core/pack/pack.hpp"

namespace carrivo::backup {

inline constexpr std::uint64_t kMaxBlobSize = 10737418240;  // 10 GiB

struct PackOutcome {
  manifest::Manifest manifest;
  std::vector<std::string> item_lines;     // "{name} ({size})", one per ticked item
  std::vector<std::string> warning_lines;  // before packing, then those raised while packing
  std::uint64_t blob_size = 0;
};

// Writes the encrypted backup of `items` into `blob` (created or truncated). On a failure the
// partial file stays for the caller's guard to delete.
std::expected<PackOutcome, BackupError> pack_and_encrypt(std::vector<pack::PackedItem> items, const kdf::Keys& keys,
                                                         const std::filesystem::path& blob);

std::expected<void, BackupError> check_size_limit(std::uint64_t size);

// After an update: the server's stored file has the uploaded size and ends with its 48 bytes.
std::expected<void, BackupError> verify_upload(const client::ServerClient& client, std::string_view lookup_id,
                                               const std::filesystem::path& blob, std::uint64_t size);

}  // namespace carrivo::backup
