// Ctrl-C: a console interrupt (SIGINT, SIGTERM, SIGHUP here; Ctrl-C, Ctrl-Break and closing the
// console on Windows) wakes a thread of our own, which runs the installed callback once per
// interrupt. Nothing runs inside a signal handler, so the callback may lock, allocate and write.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/io_error.hpp"

namespace carrivo::platform::interrupt {

using Callback = std::function<void()>;

// Installs `callback`, replacing any earlier one. The first call starts the waiting thread; on
// POSIX it also blocks the interrupt signals in the calling thread, and so in every thread started
// from it afterwards (children get an empty signal mask back). Call it from the main thread before
// other threads exist. The callback may end the process; while it runs, further interrupts wait.
IoStatus install_handler(Callback callback);

// Sends the interrupt a user's Ctrl-C gives to the process `pid` (SIGINT here). For tests; on
// Windows a console control event cannot be aimed at one process, so this is Unsupported there.
IoStatus send_interrupt(std::uint32_t pid);

}  // namespace carrivo::platform::interrupt
