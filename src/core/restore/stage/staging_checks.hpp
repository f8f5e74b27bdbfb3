// The checks that a downloaded manifest must pass before anything of it is written to disk: which
// entries are staged, which are skipped with a reason, and which findings refuse the whole restore.
// The manifest comes from another PC and may be hostile; nothing here touches the file system.
#pragma once

#include <cstdint>
#include <expected>

#include "core/manifest/manifest.hpp"
#include "core/restore/restore_error.hpp"
#include "core/restore/stage/staging_layout.hpp"

namespace carrivo::restore::stage {

// Checks the whole manifest against the data chunk count of the opened stream. Refusals are
// InvalidManifest, UnsafePath or PathCollision; everything that can be left out safely is skipped.
std::expected<StagingLayout, RestoreError> validate_and_lay_out_staging(const manifest::Manifest& manifest,
                                                                        std::uint32_t stream_chunk_count);

}  // namespace carrivo::restore::stage
