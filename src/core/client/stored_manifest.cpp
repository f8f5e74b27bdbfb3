#include "core/client/stored_manifest.hpp"

#include "core/client/fetch_with_restart.hpp"
#include "core/stream/format.hpp"

namespace carrivo::client {

Result<manifest::Manifest> read_stored_manifest(const ServerClient& client, const kdf::Keys& keys) {
  const stream::StreamKeys stream_keys = stream::stream_keys(keys);
  auto opened = fetch_stored_manifest(client, keys.lookup_id, stream_keys);
  if (!opened) {
    if (opened.error().is_etag_changed_twice())
      return std::unexpected(Error::msg("the backup changed twice while it was being read; try again"));
    return std::unexpected(
        Error::msg("cannot read the stored manifest: " + opened.error().failed_error()->message()));
  }
  auto parsed = manifest::parse_manifest_json(opened->manifest_json);
  if (!parsed) return std::unexpected(Error::context("the stored manifest is not valid", parsed.error()));
  return std::move(*parsed);
}

}  // namespace carrivo::client
