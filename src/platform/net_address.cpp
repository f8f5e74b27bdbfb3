/*
 * Cuts the text at its port separator, then accepts the result only if the whole port parses.
 */
#include "platform/net_address.hpp"

#include <charconv>

namespace carrivo::platform::net {

std::optional<HostPort> split_host_port(std::string_view address) {
  HostPort out;
  std::string_view port;
  if (address.starts_with('[')) {
    const auto close = address.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:443" close is 4, so the three characters after the bracket, "::1", become the
    // host.
    out.host = std::string(address.substr(1, close - 1));
    port = address.substr(close + 2);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    out.host = std::string(address.substr(0, colon));
    port = address.substr(colon + 1);
  }
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  // from_chars stops at the first non-digit, so "80x" parses as 80 and is refused by the end
  // check.
  if (ec != std::errc{} || end != port.data() + port.size() || port.empty() || out.port > 65535)
    return std::nullopt;
  return out;
}

}  // namespace carrivo::platform::net
