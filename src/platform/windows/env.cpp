/*
 * Reads and changes environment variables, and answers small questions about the process, such as
 * its temporary folder or whether wine runs it. Names and values are UTF-8 for callers and UTF-16
 * for the system, converted on the way.
 */
#include "platform/env.hpp"

#include <windows.h>

#include <cstdlib>
#include <vector>

#include "platform/windows/wide.hpp"

namespace carrivo::platform {

std::optional<std::string> get_env(std::string_view name) {
  const std::wstring wname = win::widen(name);
  std::vector<wchar_t> buf(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    // Zero means a missing variable or an empty one; the error code, cleared before the call,
    // tells them apart.
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) return win::narrow({buf.data(), n});
    // Too small a buffer makes n the size needed with the terminator: a value of 300 characters
    // gives 301 at first, then 300, which is below 301 and ends the loop.
    buf.resize(n);
  }
}

// Both the process environment (what children inherit) and the C runtime's copy change, so that
// libraries reading either see the same value.
void set_env(std::string_view name, std::string_view value) {
  const std::wstring wname = win::widen(name);
  const std::wstring wvalue = win::widen(value);
  ::SetEnvironmentVariableW(wname.c_str(), wvalue.c_str());
  if (!wvalue.empty()) _wputenv_s(wname.c_str(), wvalue.c_str());
}

void unset_env(std::string_view name) {
  const std::wstring wname = win::widen(name);
  _wputenv_s(wname.c_str(), L"");
  ::SetEnvironmentVariableW(wname.c_str(), nullptr);
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

std::filesystem::path temp_dir() {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
  std::wstring t(buf, n);
  // GetTempPathW ends in a separator; the other paths this layer hands out do not.
  if (t.size() > 3 && (t.back() == L'\\' || t.back() == L'/')) t.pop_back();
  return std::filesystem::path(t);
}

bool running_under_wine() {
  static const bool wine = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

// Empty entries are kept: "a;;b" gives three, and an empty value gives one empty entry.
std::vector<std::string> split_search_path(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto sep = value.find(';', start);
    std::string entry(value.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start));
    std::erase(entry, '"');
    out.push_back(std::move(entry));
    if (sep == std::string_view::npos) return out;
    start = sep + 1;
  }
}

}  // namespace carrivo::platform
