/*
 * Turns a Windows error code into an IoError that carries a portable kind, a readable message and
 * the code itself. The kind comes from a fixed switch; the message comes from the system's own
 * text, looked up once per code and then served from a mutex-guarded map that lives as long as the
 * process.
 */
#include "platform/io_error.hpp"

#include <windows.h>

#include <mutex>
#include <unordered_map>

#include "platform/windows/wide.hpp"

namespace carrivo::platform {

namespace {

// Codes without a case fall to Other, so callers that need such a code must look at the number
// kept in the error.
IoKind kind_of(int code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return IoKind::NotFound;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return IoKind::AlreadyExists;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_WRITE_PROTECT:
      return IoKind::PermissionDenied;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_NOT_A_REPARSE_POINT:
    case ERROR_CANT_RESOLVE_FILENAME:
      return IoKind::InvalidInput;
    case ERROR_OPERATION_ABORTED:
      return IoKind::Interrupted;
    case ERROR_HANDLE_EOF:
      return IoKind::UnexpectedEof;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case win::kErrorDiskQuotaExceeded:
      return IoKind::StorageFull;
    case ERROR_DIRECTORY:
      return IoKind::NotADirectory;
    case win::kErrorDirectoryNotSupported:
      return IoKind::IsADirectory;
    case ERROR_DIR_NOT_EMPTY:
      return IoKind::DirectoryNotEmpty;
    case ERROR_TIMEOUT:
    case ERROR_SEM_TIMEOUT:
    case WAIT_TIMEOUT:
      return IoKind::TimedOut;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
    case ERROR_INVALID_FUNCTION:
      return IoKind::Unsupported;
    default:
      return IoKind::Other;
  }
}

std::string format_system_text(int code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer to its own buffer in buf, hence the cast and
  // the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 as they are, since no
  // arguments are passed.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text;
  if (n != 0 && buf) text.assign(buf, n);
  if (buf) ::LocalFree(buf);
  // System messages usually end in a line break, which would split the message before the "(os
  // error N)" suffix.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.pop_back();
  if (text.empty()) return fmt::format("error {}", code);
  return win::narrow_lossy(text);
}

// The system's text of a code does not change while the program runs, and a restore or a scan
// meets the same few codes (a file not found) once for each of thousands of paths it asks about.
std::string system_text(int code) {
  static std::mutex mutex;
  static std::unordered_map<int, std::string> known;
  {
    std::lock_guard lock(mutex);
    if (auto it = known.find(code); it != known.end()) return it->second;
  }
  // Formatting runs unlocked, so two threads may both format a new code; emplace then keeps the
  // first entry and both return it.
  std::string text = format_system_text(code);
  std::lock_guard lock(mutex);
  return known.emplace(code, std::move(text)).first->second;
}

}  // namespace

IoError os_error(int code) {
  return IoError{kind_of(code), fmt::format("{} (os error {})", system_text(code), code), code, {}};
}

}  // namespace carrivo::platform
