/*
 * Turns SIGINT, SIGTERM and SIGHUP into plain calls of one stored callback. install_handler blocks
 * the signals in the calling thread, then starts a detached thread that inherits the mask and
 * collects them with sigwait. Call it before creating other threads: a thread copies its creator's
 * mask, and one that leaves these signals unblocked could still take their default action.
 */
#include "platform/interrupt.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <mutex>
#include <thread>

namespace carrivo::platform::interrupt {

namespace {

std::mutex g_mutex;
Callback g_callback;  // guarded by g_mutex
bool g_started = false;

sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void wait_loop() {
  const sigset_t set = interrupt_signals();
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    Callback cb;
    {
      // Copy under the lock, call outside it: the callback may then call install_handler itself
      // without deadlocking.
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
  // A later call only swaps the callback; the running thread picks it up at the next signal.
  if (g_started) return {};
  const sigset_t set = interrupt_signals();
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return std::unexpected(os_error(rc, "cannot block the interrupt signals"));
  }
  try {
    std::thread(wait_loop).detach();
  } catch (const std::system_error& e) {
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return std::unexpected(IoError::other(e.what()));
  }
  g_started = true;
  return {};
}

IoStatus send_interrupt(std::uint32_t pid) {
  if (::kill(static_cast<pid_t>(pid), SIGINT) != 0) {
    return std::unexpected(os_error(errno, "cannot interrupt the process"));
  }
  return {};
}

}  // namespace carrivo::platform::interrupt
