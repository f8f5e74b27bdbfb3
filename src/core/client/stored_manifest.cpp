/*
 * Fetches a stored backup's manifest with keys derived from the caller's, then parses its JSON,
 * giving each stage's failure its own ClientError.
 */
#include "core/client/stored_manifest.hpp"

#include "core/client/fetch_with_restart.hpp"
#include "core/stream/format.hpp"

namespace carrivo::client {

std::expected<manifest::Manifest, ClientError> read_stored_manifest(const ServerClient& client,
                                                                   const kdf::Keys& keys) {
  const stream::StreamKeys stream_keys = stream::stream_keys(keys);
  auto opened = fetch_stored_manifest(client, keys.lookup_id, stream_keys);
  if (!opened) {
    // A null pointer means no stream error lies behind the failure, which is then reported as a
    // manifest that changed twice.
    if (stream::StreamError* failed = opened.error().failed_error())
      return std::unexpected(ClientError::manifest_unreadable(std::move(*failed)));
    return std::unexpected(ClientError::manifest_changed_twice());
  }
  auto parsed = manifest::parse_manifest_json(opened->manifest_json);
  if (!parsed) return std::unexpected(ClientError::manifest_invalid(std::move(parsed.error())));
  return std::move(*parsed);
}

}  // namespace carrivo::client
