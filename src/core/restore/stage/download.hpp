// The restore's download: the stored backup is read by byte ranges, decrypted and checked by the
// stream reader, its manifest checked against the stream, and every file written into the staging
// folder as the archive arrives. A backup replaced on the server meanwhile is downloaded once more.
#pragma once

#include <expected>
#include <string_view>
#include <utility>

#include "core/cancel/cancel.hpp"
#include "core/client/fetch_with_restart.hpp"
#include "core/client/remote_backup.hpp"
#include "core/client/server_client.hpp"
#include "core/manifest/manifest.hpp"
#include "core/restore/restore_error.hpp"
#include "core/restore/stage/download_progress.hpp"
#include "core/restore/stage/staging_checks.hpp"
#include "core/stream/format.hpp"
#include "platform/fs.hpp"

namespace carrivo::restore::stage {

struct StagedDownload {
  manifest::Manifest manifest;
  StagingLayout layout;
};

// One pass over one reader: empties and recreates the staging folder (owner-only), then opens, checks
// and stages the backup.
std::expected<StagedDownload, RestoreError> download_to_staging(client::RemoteBackup& backup,
                                                                const platform::fs::Path& staging,
                                                                const ProgressCallback& progress,
                                                                const stream::StreamKeys& keys,
                                                                const CancelView& cancel = {});

// The pass with one restart after a change of the stored backup.
std::expected<StagedDownload, client::FetchError<RestoreError>> fetch_into_staging(
    const client::ServerClient& client, std::string_view backup_id, const platform::fs::Path& staging,
    const ProgressCallback& progress, const stream::StreamKeys& keys, const CancelView& cancel = {});

}  // namespace carrivo::restore::stage
