// The manifest of a stored backup, fetched by ranges and parsed; used by list and by the backup
// command's update comparison.
#pragma once

#include "core/client/server_client.hpp"
#include "core/error/error.hpp"
#include "core/kdf/kdf.hpp"
#include "core/manifest/manifest.hpp"

namespace carrivo::client {

Result<manifest::Manifest> read_stored_manifest(const ServerClient& client, const kdf::Keys& keys);

}  // namespace carrivo::client
