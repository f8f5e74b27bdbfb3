// The "host:port" / "[v6]:port" text of a TCP service, split for the system resolver (shared by the
// POSIX and Windows forms of net.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace carrivo::platform::net {

struct HostPort {
  std::string host;
  unsigned port = 0;
};

// Nothing for a text without a port, or with a port that is not a number up to 65535.
std::optional<HostPort> split_host_port(std::string_view address);

}  // namespace carrivo::platform::net
