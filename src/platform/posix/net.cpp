/*
 * Answers two TCP questions: whether an address accepts connections, and which loopback port is
 * free at the moment. tcp_reachable resolves the name and tries the results in order until one
 * connects. The limit applies to each attempt, not to the lookup: three silent addresses at 500 ms
 * can take about 1500 ms.
 */
#include "platform/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/net_address.hpp"

namespace carrivo::platform::net {

namespace {

bool connect_within(const addrinfo& ai, std::chrono::milliseconds limit) {
  // Non-blocking, so that connect returns at once and poll can enforce the limit.
  const int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (r < 0 && errno == EINTR);
    if (r == 1) {
      // A refused connection also makes the socket writable; only SO_ERROR tells success (0) from
      // failure.
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

bool tcp_reachable(std::string_view address, std::chrono::milliseconds per_address) {
  auto hp = split_host_port(address);
  if (!hp) return false;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (::getaddrinfo(hp->host.c_str(), std::to_string(hp->port).c_str(), &hints, &list) != 0) return false;
  bool reachable = false;
  for (addrinfo* ai = list; ai && !reachable; ai = ai->ai_next) reachable = connect_within(*ai, per_address);
  ::freeaddrinfo(list);
  return reachable;
}

std::optional<std::uint16_t> free_loopback_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the choice back into a.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(s);
  if (!ok) return std::nullopt;
  // The socket is closed by now, so the port is not reserved and the caller should bind it soon.
  return ntohs(a.sin_port);
}

}  // namespace carrivo::platform::net
