// Reachability of a TCP service, for the self-check's probe before it talks to a server; a free
// port of the loopback address, for a local server started on one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace carrivo::platform::net {

// Resolves "host:port" ("[v6]:port" for an IPv6 literal) with the system resolver and tries the
// addresses in its order, each with a connection attempt limited to `per_address`. True when one
// connection succeeded (it is closed at once); false on a bad address text, a failed lookup, or when
// every attempt failed.
bool tcp_reachable(std::string_view address, std::chrono::milliseconds per_address);

// A TCP port of 127.0.0.1 that nothing held a moment ago (the system's pick for a bind to port 0; the
// socket is closed again, so another program may take it first). nullopt when no socket was bound.
std::optional<std::uint16_t> free_loopback_port();

}  // namespace carrivo::platform::net
