#include "platform/console.hpp"
#include "platform/console_line.hpp"

#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <atomic>

#include "platform/windows/wide.hpp"

namespace carrivo::platform::console {

namespace {

bool is_console(HANDLE h) {
  DWORD mode = 0;
  return h && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode);
}

// Set on the first failed write to standard output (0) or standard error (1).
std::atomic<bool> g_ended[2];

// A console takes UTF-16 whatever its code page; pipes and files get the UTF-8 bytes.
void write_all(DWORD which, std::string_view text) {
  std::atomic<bool>& ended = g_ended[which == STD_OUTPUT_HANDLE ? 0 : 1];
  if (ended.load(std::memory_order_relaxed)) return;
  HANDLE h = ::GetStdHandle(which);
  if (!h || h == INVALID_HANDLE_VALUE || text.empty()) return;
  if (is_console(h)) {
    std::wstring w = win::widen(text);
    std::wstring_view rest = w;
    while (!rest.empty()) {
      DWORD n = 0;
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 8192));
      if (!::WriteConsoleW(h, rest.data(), want, &n, nullptr) || n == 0) {
        ended.store(true, std::memory_order_relaxed);
        return;
      }
      rest.remove_prefix(n);
    }
    return;
  }
  while (!text.empty()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    if (!::WriteFile(h, text.data(), want, &n, nullptr)) {
      ended.store(true, std::memory_order_relaxed);
      return;
    }
    text.remove_prefix(n);
  }
}

}  // namespace

void open_missing_standard_streams() {
  // A missing handle is not reused for anything else here, but the program's children inherit
  // the standard handles: they get the null device too, as on POSIX.
  const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (DWORD w : which) {
    HANDLE h = ::GetStdHandle(w);
    if (h && h != INVALID_HANDLE_VALUE) continue;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE nul = ::CreateFileW(L"NUL", w == STD_INPUT_HANDLE ? GENERIC_READ : GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    if (nul != INVALID_HANDLE_VALUE) ::SetStdHandle(w, nul);
  }
}

// A write to a closed pipe fails with ERROR_NO_DATA here; no signal ends the process.
void keep_running_when_output_closes() {}

std::vector<std::string> command_line_args(int argc, char** argv) {
  // argv is in the ANSI code page, which cannot hold every name: the UTF-16 command line can.
  int n = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> args;
  if (!wargv) {
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
  }
  args.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) args.push_back(win::narrow(wargv[i]));
  ::LocalFree(wargv);
  return args;
}

void write_stdout(std::string_view text) { write_all(STD_OUTPUT_HANDLE, text); }
void write_stderr(std::string_view text) { write_all(STD_ERROR_HANDLE, text); }
bool stdout_ended() { return g_ended[0].load(std::memory_order_relaxed); }

// Nothing is held back here: every write went to the handle already.
void flush_stdout() {}

IoResult<std::optional<std::string>> read_stdin_line() {
  HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
  if (!h || h == INVALID_HANDLE_VALUE) return std::optional<std::string>{};
  LineKeeper line;
  bool any = false;
  if (is_console(h)) {
    // The console hands out a typed line only after Enter; reading it one unit at a time leaves
    // the rest for later questions.
    ConsoleLine typed;
    for (;;) {
      wchar_t c = 0;
      DWORD n = 0;
      ::SetLastError(ERROR_SUCCESS);
      const BOOL ok = ::ReadConsoleW(h, &c, 1, &n, nullptr);
      // Ctrl-C ends the console's read with nothing and ERROR_OPERATION_ABORTED: that is the
      // interrupt, which the control handler's thread acts on (ending the process, or ignoring it
      // when the run is past that point), not the end of input. The question goes on waiting.
      if ((!ok || n == 0) && ::GetLastError() == ERROR_OPERATION_ABORTED) {
        ::Sleep(50);
        continue;
      }
      if (!ok) return std::unexpected(os_error(static_cast<int>(::GetLastError())));
      if (n == 0 || typed.take(c)) break;
    }
    if (typed.end_of_input() || typed.text().empty()) return std::optional<std::string>{};
    return std::optional<std::string>{win::narrow(typed.text())};
  }
  // One byte per read: a pipe cannot be pushed back into, and reading ahead would steal the
  // answers of later questions.
  for (;;) {
    char c = 0;
    DWORD n = 0;
    if (!::ReadFile(h, &c, 1, &n, nullptr)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) break;
      return std::unexpected(os_error(static_cast<int>(code)));
    }
    if (n == 0) break;
    any = true;
    line.add(c);
    if (c == '\n') break;
  }
  if (!any) return std::optional<std::string>{};
  return std::optional<std::string>{line.take()};
}

bool stdin_is_terminal() { return is_console(::GetStdHandle(STD_INPUT_HANDLE)); }
bool stdout_is_terminal() { return is_console(::GetStdHandle(STD_OUTPUT_HANDLE)); }
bool stderr_is_terminal() { return is_console(::GetStdHandle(STD_ERROR_HANDLE)); }

}  // namespace carrivo::platform::console
