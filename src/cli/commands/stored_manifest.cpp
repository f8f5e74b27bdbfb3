/*
 * Returns a fixed error in place of a manifest; client and keys go unused.
 */
#include "cli/commands/stored_manifest.hpp"

namespace carrivo::cli {

Result<manifest::Manifest> read_stored_manifest(const client::ServerClient&, const kdf::Keys&) {
  return std::unexpected(
      Error::msg("cannot read the stored manifest: the ranged reader is not available yet"));
}

}  // namespace carrivo::cli
