// The private staging folders of restores: the base folder in the system temp folder, one folder per
// run below it, and the sweep of folders that earlier runs left behind.
//
// The system temp folder may be shared with other users (Linux /tmp), and the staging folder holds
// decrypted files: the base and every run folder are owner-only, and a base that is a link or belongs
// to someone else is refused rather than used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/fs.hpp"
#include "platform/io_error.hpp"

namespace carrivo::restore::stage {

inline constexpr std::string_view kStagingBaseName = "carrivo-staging";
inline constexpr std::string_view kStagingPrefix = ".cv-staging-";
inline constexpr std::int64_t kStaleStagingAgeSecs = 86400;
inline constexpr int kStagingNameAttempts = 16;

// The folder "carrivo-staging" in the system temp folder.
platform::fs::Path staging_base_dir();

// Creates the base folder (and its missing parents) owner-only, or checks an existing one: it must be
// a real folder owned by the current user; other users' access to it is taken away.
platform::IoStatus create_staging_base(const platform::fs::Path& base);

// Creates this run's folder ".cv-staging-" + 16 hex digits below the base, owner-only, trying up to
// 16 random names.
platform::IoResult<platform::fs::Path> create_run_staging_folder(const platform::fs::Path& base);

// Removes the staging folders of earlier runs whose last-write time is at least `max_age_secs` old and
// returns how many were removed. Never fails; links, files and younger folders are left alone.
std::size_t remove_stale_staging(const platform::fs::Path& base, std::int64_t max_age_secs);

}  // namespace carrivo::restore::stage
