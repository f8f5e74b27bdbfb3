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

// Sends the interrupt a user's Ctrl-C gives to the process `pid`. For tests. POSIX: SIGINT.
// Windows: a Ctrl-C event on the console of `pid`, which reaches every process on that console:
// aim it at a child that was given a console of its own (every child process::spawn starts gets
// one). For another process the caller leaves its own console, if it had one, for the target's and
// from then on ignores Ctrl-C itself, as the children it starts afterwards would: send it from a
// process of its own (the tests do so through their Ctrl-C helper program).
IoStatus send_interrupt(std::uint32_t pid);

}  // namespace carrivo::platform::interrupt
