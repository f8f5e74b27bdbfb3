// File-system operations whose standard-library form already is the system's own on every OS.
#include <system_error>

#include "platform/fs.hpp"

namespace carrivo::platform::fs {

IoResult<Path> full_path(const Path& p) {
  if (p.empty()) return std::unexpected(IoError::of_kind(IoKind::InvalidInput, "empty path"));
  std::error_code ec;
  Path out = std::filesystem::absolute(p, ec);
  if (ec)
    return std::unexpected(os_error(ec.value(), fmt::format("cannot make {} absolute", path_to_utf8(p))));
  return out;
}

}  // namespace carrivo::platform::fs
