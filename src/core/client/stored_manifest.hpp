// The manifest of a stored backup, fetched by ranges and parsed; used by list and by the backup
// command's update comparison.
#pragma once

#include <expected>

#include "core/client/client_error.hpp"
#include "core/client/server_client.hpp"
#include "core/kdf/kdf.hpp"
#include "core/manifest/manifest.hpp"

namespace carrivo::client {

// Errors: ManifestChangedTwice, ManifestUnreadable or ManifestInvalid; a command shows them with
// `Error::from`, which keeps the parse error as the cause line.
std::expected<manifest::Manifest, ClientError> read_stored_manifest(const ServerClient& client,
                                                                   const kdf::Keys& keys);

}  // namespace carrivo::client
