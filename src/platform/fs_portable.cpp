// File-system operations that are the same on every OS: built on the standard library or on the
// platform's own operations.
#include "platform/fs.hpp"

namespace carrivo::platform::fs {

std::string without_verbatim_drive_marker(std::string_view path) {
  const bool drive = path.size() >= 6 && path.starts_with("\\\\?\\") &&
                     ((path[4] >= 'A' && path[4] <= 'Z') || (path[4] >= 'a' && path[4] <= 'z')) &&
                     path[5] == ':';
  return std::string(drive ? path.substr(4) : path);
}

IoResult<std::string> read_file(const Path& p) {
  auto f = File::open(p, OpenMode::Read);
  if (!f) return std::unexpected(f.error());
  std::string out;
  std::uint8_t buf[65536];
  for (;;) {
    auto n = f->read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

IoStatus write_file(const Path& p, std::string_view data, Access access) {
  auto f = File::open(p, OpenMode::CreateTruncate, access);
  if (!f) return std::unexpected(f.error());
  if (auto r = f->write_all({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}); !r) return r;
  return f->close();
}

}  // namespace carrivo::platform::fs
