// The I/O error value shared by the platform layer and every core component that does I/O.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace carrivo::platform {

// Kinds that carry meaning between components; everything else is Other (the catch-all).
enum class IoKind {
  Other,
  NotFound,
  AlreadyExists,
  PermissionDenied,
  InvalidInput,
  InvalidData,  // may carry the component error that caused it in `inner`
  Interrupted,  // the operation may be repeated
  UnexpectedEof,
  StorageFull,  // ENOSPC / EDQUOT, ERROR_DISK_FULL (112) / ERROR_DISK_QUOTA_EXCEEDED (1295)
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  TimedOut,
  Unsupported,
};

struct IoError {
  IoKind kind = IoKind::Other;
  std::string message;  // the display text
  int os_code = 0;      // errno or GetLastError(); 0 when not from the OS
  // A component error carried inside (for example a stream error inside an InvalidData error).
  std::shared_ptr<const std::any> inner;

  static IoError other(std::string msg) { return IoError{IoKind::Other, std::move(msg), 0, {}}; }
  static IoError of_kind(IoKind k, std::string msg) { return IoError{k, std::move(msg), 0, {}}; }
  template <class E>
  static IoError carrying(IoKind k, std::string msg, E inner_error) {
    return IoError{k, std::move(msg), 0, std::make_shared<const std::any>(std::move(inner_error))};
  }
  // The carried error of type E, when there is one.
  template <class E>
  const E* inner_as() const {
    return inner ? std::any_cast<E>(inner.get()) : nullptr;
  }
  const std::string& text() const { return message; }
};

// An error from the OS error code `code` (errno here, GetLastError() on Windows), shown as
// "<system text> (os error N)".
IoError os_error(int code);
// The same with what was being done and to what in front: "<what> <path>: <system text> (os error N)".
IoError os_error(int code, std::string_view what);

// The system's own text of an OS error, without what was being done and to what
// ("<system text> (os error N)"); the message itself for errors that did not come from the OS.
inline std::string system_text(const IoError& e) { return e.os_code != 0 ? os_error(e.os_code).message : e.message; }

template <class T>
using IoResult = std::expected<T, IoError>;
using IoStatus = std::expected<void, IoError>;

}  // namespace carrivo::platform

template <>
struct fmt::formatter<carrivo::platform::IoError> : fmt::formatter<std::string_view> {
  auto format(const carrivo::platform::IoError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
