/*
 * Turns an errno value into an IoError that holds a category, a readable text and the code itself.
 * Codes without a case become Other, and the number still tells them apart.
 */
#include "platform/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace carrivo::platform {

namespace {
IoKind kind_of(int code) {
  switch (code) {
    case ENOENT: return IoKind::NotFound;
    case EEXIST: return IoKind::AlreadyExists;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case EINVAL: return IoKind::InvalidInput;
    case EINTR: return IoKind::Interrupted;
    case ENOSPC:
    case EDQUOT: return IoKind::StorageFull;
    case ENOTDIR: return IoKind::NotADirectory;
    case EISDIR: return IoKind::IsADirectory;
    case ENOTEMPTY: return IoKind::DirectoryNotEmpty;
    case ETIMEDOUT: return IoKind::TimedOut;
    case ELOOP: return IoKind::InvalidInput;
    // Linux gives EOPNOTSUPP the same value, so a separate case for it would not compile there.
    case ENOTSUP: return IoKind::Unsupported;
    default: return IoKind::Other;
  }
}
}  // namespace

IoError os_error(int code) {
  char buf[256];
  // Use the returned pointer, not buf: the GNU strerror_r may return a static text and leave buf
  // unwritten.
  const char* text = strerror_r(code, buf, sizeof buf);
  return IoError{kind_of(code), fmt::format("{} (os error {})", text, code), code, {}};
}

}  // namespace carrivo::platform
