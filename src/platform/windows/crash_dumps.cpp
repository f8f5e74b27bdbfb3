#include "platform/crash_dumps.hpp"

#include <windows.h>
#include <werapi.h>

#include <string>

namespace carrivo::platform {

void disable_crash_dumps() noexcept {
  // No crash dialog that would hold the process (and offer to send it) ...
  ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  // ... no heap in a report that is made anyway ...
  (void)::WerSetFlags(WER_FAULT_REPORTING_FLAG_NOHEAP);
  // ... and no report of this program at all (for the current user).
  std::wstring path(MAX_PATH, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return;
  path.resize(n);
  const auto slash = path.find_last_of(L"\\/");
  const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  (void)::WerAddExcludedApplication(name.c_str(), FALSE);
}

}  // namespace carrivo::platform
