// The restore's download: the stored backup is read by byte ranges, decrypted and checked by the
// stream reader, its manifest checked against the stream, and every file written into the staging
// folder as the archive arrives. A backup replaced on the server meanwhile is downloaded once more.
#pragma once

#include <expected>
#include <string_view>
#include <utility>

#include "core/client/fetch_with_restart.hpp"
#include "core/client/remote_backup.hpp"
#include "core/client/server_client.hpp"
#include "core/manifest/manifest.hpp"
#include "core/restore/restore_error.hpp"
#include "core/restore/stage/download_progress.hpp"
#include "core/restore/stage/staging_checks.hpp"
#include "core/stream/format.hpp"
#include "platform/fs.hpp"

namespace carrivo::client {

struct StagedDownload {
  manifest::Manifest manifest;
  restore::stage::StagingLayout layout;
};

// One pass over one reader: empties and recreates the staging folder (owner-only), then opens, checks
// and stages the backup.
std::expected<StagedDownload, restore::RestoreError> download_to_staging(
    RemoteBackup& backup, const platform::fs::Path& staging, const restore::stage::ProgressCallback& progress,
    const stream::StreamKeys& keys);

// The pass with one restart after a change of the stored backup.
std::expected<StagedDownload, FetchError<restore::RestoreError>> fetch_into_staging(
    const ServerClient& client, std::string_view backup_id, const platform::fs::Path& staging,
    const restore::stage::ProgressCallback& progress, const stream::StreamKeys& keys);

// True when the server holds no backup for the code: a 404 from the server, below any clean-up wrapper.
bool is_backup_not_found(const restore::RestoreError& error);

}  // namespace carrivo::client
