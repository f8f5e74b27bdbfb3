// The calls a server makes on a connected socket beyond what its HTTP library does: a second handle
// of the connection, shutting one or both directions, sending without a signal on a closed peer, and
// receiving with a time-out. A socket is the system's own (a descriptor, or a Windows SOCKET) as the
// library's `socket_t` holds it, carried in a `Socket`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace carrivo::platform::socket {

using Socket = std::intptr_t;
inline constexpr Socket kInvalid = -1;

// A second handle of the same connection, closed on its own; kInvalid on a failure.
Socket duplicate(Socket s);
void close(Socket s);
// Ends both directions (a blocked read of another thread then returns), or only the sending one.
void shutdown_both(Socket s);
void shutdown_send(Socket s);
// Sends up to `n` bytes (never raising SIGPIPE); false on a failure or a closed connection, else
// `sent` holds how many went.
bool send_some(Socket s, const char* data, std::size_t n, std::size_t& sent);
// Every receive on `s` waits at most `t`.
void set_receive_timeout(Socket s, std::chrono::milliseconds t);
// Bytes received, 0 at the connection's end, kTimedOut on a receive time-out, kFailed on a failure.
inline constexpr long kTimedOut = -1;
inline constexpr long kFailed = -2;
long receive_some(Socket s, char* buf, std::size_t n);
// For a listening socket before its bind: it may bind a port left in TIME_WAIT, and it never shares
// a port another socket listens on.
void exclusive_port(Socket s);

}  // namespace carrivo::platform::socket
