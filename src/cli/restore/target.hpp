// The folder a restore writes into: made absolute, then cleaned of "." and ".." by the text alone
// (nothing on disk is consulted, so a link in the typed path is not resolved here).
#pragma once

#include <string_view>

#include "core/paths/components.hpp"
#include "platform/fs.hpp"

namespace carrivo::cli::restore_cmd {

// "." is dropped; ".." removes a plain name before it, is dropped right after a drive prefix or a
// root, and is kept at the start or after another "..".
std::string clean_target_text(std::string_view path, paths::PathStyle style);

// The target as the restore uses it: the system's full path (the given path when that fails),
// then clean_target_text.
platform::fs::Path resolve_target(const platform::fs::Path& given);

}  // namespace carrivo::cli::restore_cmd
