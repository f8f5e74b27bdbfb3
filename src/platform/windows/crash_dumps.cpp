#include "platform/crash_dumps.hpp"

#include <windows.h>

#include <string>

namespace carrivo::platform {

namespace {

// Windows Error Reporting, looked up at run time: mingw's werapi.h does not stand on its own.
using WerSetFlagsFn = HRESULT(WINAPI*)(DWORD);
using WerAddExcludedApplicationFn = HRESULT(WINAPI*)(PCWSTR, BOOL);
constexpr DWORD kWerNoHeap = 1;  // WER_FAULT_REPORTING_FLAG_NOHEAP

template <class F>
F wer_function(HMODULE wer, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(wer, name)));
}

}  // namespace

void disable_crash_dumps() noexcept {
  // No crash dialog that would hold the process (and offer to send it) ...
  ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  HMODULE wer = ::LoadLibraryW(L"wer.dll");
  if (!wer) return;
  // ... no heap in a report that is made anyway ...
  if (auto set_flags = wer_function<WerSetFlagsFn>(wer, "WerSetFlags")) (void)set_flags(kWerNoHeap);
  // ... and no report of this program at all (for the current user).
  auto exclude = wer_function<WerAddExcludedApplicationFn>(wer, "WerAddExcludedApplication");
  if (!exclude) return;
  std::wstring path(MAX_PATH, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return;
  path.resize(n);
  const auto slash = path.find_last_of(L"\\/");
  const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  (void)exclude(name.c_str(), FALSE);
}

}  // namespace carrivo::platform
