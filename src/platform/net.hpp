// Reachability of a TCP service, for the self-check's probe before it talks to a server.
#pragma once

#include <chrono>
#include <string_view>

namespace carrivo::platform::net {

// Resolves "host:port" ("[v6]:port" for an IPv6 literal) with the system resolver and tries the
// addresses in its order, each with a connection attempt limited to `per_address`. True when one
// connection succeeded (it is closed at once); false on a bad address text, a failed lookup, or when
// every attempt failed.
bool tcp_reachable(std::string_view address, std::chrono::milliseconds per_address);

}  // namespace carrivo::platform::net
