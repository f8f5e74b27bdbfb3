// Text at the Win32 boundary: the core speaks UTF-8, Windows speaks UTF-16. Names that are not
// valid UTF-16 (unpaired surrogates) travel as WTF-8, so that they round-trip to the same file and
// still read as invalid UTF-8 to every check in the core.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace carrivo::platform::win {

// Error codes newer than mingw-w64's headers.
constexpr DWORD kErrorDirectoryNotSupported = 336;
constexpr DWORD kErrorDiskQuotaExceeded = 1295;

// UTF-8 (or WTF-8) to UTF-16; invalid bytes become U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-16 to WTF-8: exact, unpaired surrogates encoded as three-byte sequences.
std::string narrow(std::wstring_view utf16);
// UTF-16 to UTF-8 with unpaired surrogates replaced by U+FFFD.
std::string narrow_lossy(std::wstring_view utf16);

// A path as Win32 file functions take it: absolute paths too long for the classic limit get the
// \\?\ prefix (with '/' turned into '\' and "." / ".." resolved, which that form no longer does).
std::wstring win32_path(const std::filesystem::path& p);

// GetFullPathNameW of a non-empty path: absolute, '/' as '\', "." and ".." resolved, trailing dots
// and spaces of names removed. Nothing (GetLastError set) when the system refuses it.
std::optional<std::wstring> full_path_name(const std::wstring& path);

// Owns a HANDLE; closes it when released.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset() {
    if (h_) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace carrivo::platform::win
