#include "platform/interrupt.hpp"

#include <windows.h>

#include <mutex>
#include <thread>

namespace carrivo::platform::interrupt {

namespace {

std::mutex g_mutex;
Callback g_callback;  // guarded by g_mutex
HANDLE g_signal = nullptr;

// Runs on a thread the system starts for the event: it only wakes our waiting thread. For a closing
// console the system ends the process once this returns, so it gives the callback a moment first.
BOOL WINAPI console_handler(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      ::ReleaseSemaphore(g_signal, 1, nullptr);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ::ReleaseSemaphore(g_signal, 1, nullptr);
      ::Sleep(4000);
      return TRUE;
    default:
      return FALSE;
  }
}

void wait_loop() {
  for (;;) {
    if (::WaitForSingleObject(g_signal, INFINITE) != WAIT_OBJECT_0) continue;
    Callback cb;
    {
      std::lock_guard lock(g_mutex);
      cb = g_callback;
    }
    if (cb) cb();
  }
}

}  // namespace

IoStatus install_handler(Callback callback) {
  std::lock_guard lock(g_mutex);
  g_callback = std::move(callback);
  if (g_signal != nullptr) return {};
  HANDLE sem = ::CreateSemaphoreW(nullptr, 0, 1024, nullptr);
  if (sem == nullptr) return std::unexpected(os_error(static_cast<int>(::GetLastError()), "cannot create the interrupt signal"));
  g_signal = sem;
  try {
    std::thread(wait_loop).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(IoError::other(e.what()));
  }
  if (!::SetConsoleCtrlHandler(console_handler, TRUE)) {
    return std::unexpected(os_error(static_cast<int>(::GetLastError()), "cannot install the console handler"));
  }
  return {};
}

// A console control event goes to every process on the sender's console, so the sender moves to a
// console that holds only the target: the target's own, or for itself a new one (never the
// console it shares with its parent). Joining a console may point the standard handles at it; they
// are put back. A process sending to another ignores the event itself, and that is inherited by
// children it starts later: this is for a process that starts none afterwards (the tests' Ctrl-C
// helper, a death-test child).
IoStatus send_interrupt(std::uint32_t pid) {
  const bool self = pid == ::GetCurrentProcessId();
  const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE saved[3];
  for (int i = 0; i < 3; ++i) saved[i] = ::GetStdHandle(which[i]);
  auto restore = [&] {
    for (int i = 0; i < 3; ++i) ::SetStdHandle(which[i], saved[i]);
  };
  ::FreeConsole();
  const BOOL joined = self ? ::AllocConsole() : ::AttachConsole(pid);
  const DWORD join_code = ::GetLastError();
  restore();
  if (!joined) return std::unexpected(os_error(static_cast<int>(join_code), "cannot reach the console of the process"));
  if (!self) ::SetConsoleCtrlHandler(nullptr, TRUE);
  const BOOL sent = ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  const DWORD code = ::GetLastError();
  // Leaving the console at once does not take the event back.
  if (!self) ::FreeConsole();
  restore();
  if (!sent) return std::unexpected(os_error(static_cast<int>(code), "cannot interrupt the process"));
  return {};
}

}  // namespace carrivo::platform::interrupt
