// Staging of a restore: this run's private staging folder, the download into it, and its removal
// again when anything fails, so that no decrypted file of a failed restore stays behind.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "core/cancel/cancel.hpp"
#include "core/client/server_client.hpp"
#include "core/kdf/kdf.hpp"
#include "core/manifest/manifest.hpp"
#include "core/restore/restore_error.hpp"
#include "core/restore/stage/download_progress.hpp"
#include "core/restore/stage/staging_checks.hpp"
#include "platform/fs.hpp"

namespace carrivo::restore::stage {

// A staged backup, owned by the restore command, which removes `folder` when the restore ends. An
// item's files lie below `folder` / the item's id / the entry's stored path.
struct StagedBackup {
  platform::fs::Path folder;
  manifest::Manifest manifest;
  std::vector<StagingSkip> skips;
  std::vector<SkippedEntry> skipped;
};

// Told the run's folder as soon as it exists, before anything is downloaded into it, so that an
// interrupt from then on can remove it.
using FolderCreated = std::function<void(const platform::fs::Path&)>;

// Creates the base (owner-only), this run's folder below it, and downloads the backup of the keys'
// lookup id into it. On any error the run's folder is gone again, or the error says that it is not
// (Cleanup). Once `cancel` is set the download stops at its next write and fails.
std::expected<StagedBackup, RestoreError> stage_backup(const client::ServerClient& client,
                                                       const kdf::Keys& keys, const platform::fs::Path& base,
                                                       const ProgressCallback& progress,
                                                       const FolderCreated& created = {},
                                                       const CancelView& cancel = {});

}  // namespace carrivo::restore::stage
