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

IoStatus send_interrupt(std::uint32_t /*pid*/) {
  return std::unexpected(IoError::of_kind(IoKind::Unsupported, "a console interrupt cannot be sent to one process"));
}

}  // namespace carrivo::platform::interrupt
