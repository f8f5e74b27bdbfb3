// The self-check's trip through the server: create, upload, download, delete, and a read after the
// delete that must find nothing.
#include <fmt/format.h>

#include "cli/commands/selfcheck.hpp"
#include "core/client/fetch_with_restart.hpp"
#include "core/client/remote_backup.hpp"
#include "core/client/server_client.hpp"
#include "core/backup/upload.hpp"
#include "core/code/code.hpp"
#include "core/kdf/kdf.hpp"
#include "core/stream/reader.hpp"

namespace carrivo::cli {

namespace {

// A fixed seed gives the same payload on each run; the keys, and so the sealed bytes, change with
// the fresh code.
constexpr std::uint64_t kPayloadSeed = 0xABCDEF;
constexpr std::size_t kPayloadLen = 6144;

}  // namespace

CheckResult worker_trip(const std::string& url) {
  const std::string name = "worker-roundtrip";
  const auto fail = [&](std::string detail) {
    return CheckResult{name, CheckStatus::Fail, std::move(detail)};
  };

  auto client = client::new_client(url);
  if (!client) return fail(client.error().message());
  // The code is needed only to derive the keys and is dropped right after, also when the
  // derivation failed.
  auto keys = [] {
    code::Code code = code::generate_code();
    auto k = kdf::derive_keys(code);
    code::drop_code(code);
    return k;
  }();
  if (!keys) return fail(keys.error().message());
  const stream::StreamKeys skeys = stream::stream_keys(*keys);
  const Bytes payload = xorshift_bytes(kPayloadSeed, kPayloadLen);
  auto sample = build_sample_backup(skeys, payload);
  if (!sample) return fail(sample.error());

  // The steps sit in a lambda so that an error in any of them leaves through one place, where the
  // cleanup runs once. The first failing step ends the trip and puts its name before the message.
  auto trip = [&]() -> std::expected<void, std::string> {
    // The server is told the sealed size, while the later download expects the plain payload
    // length.
    auto session = client::create_backup(*client, *keys, sample->size());
    if (!session) return std::unexpected("create: " + session.error().message());
    auto uploaded = carrivo::backup::upload_parts(*client, *keys, sample->size(), *sample, *session, 1, {}, {});
    if (!uploaded) return std::unexpected("upload/complete: " + uploaded.error().message());
    auto back = client::selfcheck_remote_read(*client, keys->lookup_id, skeys, kPayloadLen);
    if (!back) return std::unexpected("download: " + back.error().message());
    if (*back != payload)
      return std::unexpected(std::string("downloaded archive differs from the uploaded one"));
    auto deleted = client::delete_backup(*client, *keys);
    if (!deleted) return std::unexpected(delete_step_error_text(deleted.error()));
    return {};
  }();
  if (!trip) {
    std::string detail = std::move(trip.error());
    // Tried even if create reported an error, since a backup may exist all the same. A 404 means
    // nothing is left to delete and is not mentioned; other errors are added after the original
    // one.
    auto cleanup = client::delete_backup(*client, *keys);
    if (!cleanup && !cleanup.error().is_api_status(404))
      detail += fmt::format(" (cleanup delete also failed: {})", cleanup.error().message());
    return fail(std::move(detail));
  }

  client::RemoteBackup gone = client::new_remote_backup(*client, keys->lookup_id);
  // A failed open alone proves little, so the client error behind it is examined, and only a 404
  // passes.
  if (stream::open_backup_stream(gone, skeys)) return fail("backup still readable after delete");
  auto kept = gone.take_client_error();
  if (!kept) return fail("read after delete failed without a Worker error");
  if (kept->is_api_status(404)) return {name, CheckStatus::Ok, {}};
  return fail("read after delete failed, but not with not_found: " + kept->message());
}

}  // namespace carrivo::cli
