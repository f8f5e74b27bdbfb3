/*
 * Reads a stored backup's manifest or its whole archive, handing each pass to fetch_with_restart
 * as a lambda over a fresh RemoteBackup.
 */
#include "core/client/fetch_with_restart.hpp"

#include "core/stream/sink.hpp"

namespace carrivo::client {

std::expected<stream::OpenedBackup, FetchError<stream::StreamError>> fetch_stored_manifest(
    const ServerClient& client, std::string_view backup_id, const stream::StreamKeys& keys) {
  return fetch_with_restart(client, backup_id,
                            [&](RemoteBackup& backup) { return stream::open_backup_stream(backup, keys); });
}

std::expected<std::vector<std::uint8_t>, stream::StreamError> read_remote_archive(
    RemoteBackup& backup, const stream::StreamKeys& keys, std::uint64_t expected_len) {
  auto opened = stream::open_backup_stream(backup, keys);
  // The error goes back unwrapped: whether to run again is decided from the reader's
  // etag_changed(), not from the error's kind.
  if (!opened) return std::unexpected(std::move(opened.error()));
  // Local to the pass, so a second run starts empty and keeps no bytes of the replaced backup.
  stream::MemorySink sink;
  if (auto r = stream::read_data_stream(backup, keys, *opened, expected_len, sink); !r)
    return std::unexpected(std::move(r.error()));
  return sink.take();
}

std::expected<std::vector<std::uint8_t>, FetchError<stream::StreamError>> selfcheck_remote_read(
    const ServerClient& client, std::string_view backup_id, const stream::StreamKeys& keys,
    std::uint64_t expected_len) {
  // Opening is part of the repeated pass, so a second run never reads new data with the first
  // run's OpenedBackup.
  return fetch_with_restart(client, backup_id, [&](RemoteBackup& backup) {
    return read_remote_archive(backup, keys, expected_len);
  });
}

}  // namespace carrivo::client
