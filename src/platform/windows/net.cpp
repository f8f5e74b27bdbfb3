/*
 * Answers two questions about TCP: whether an address accepts a connection, and which loopback
 * port is free right now. Both go through winsock_started first, since Winsock calls fail before
 * startup. tcp_reachable then resolves the host and tries the results in order with
 * connect_within, stopping at the first success. Every socket is closed before returning, so
 * callers get an answer and no connection.
 */
#include "platform/net.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <string>

#include "platform/net_address.hpp"

namespace carrivo::platform::net {

namespace {

bool connect_within(const addrinfo& ai, std::chrono::milliseconds limit) {
  SOCKET s =
      ::WSASocketW(ai.ai_family, ai.ai_socktype, ai.ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return false;
  bool ok = false;
  u_long nonblocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonblocking) == 0) {
    if (::connect(s, ai.ai_addr, static_cast<int>(ai.ai_addrlen)) == 0) {
      ok = true;
    } else if (::WSAGetLastError() == WSAEWOULDBLOCK) {
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      timeval tv;
      tv.tv_sec = static_cast<long>(limit.count() / 1000);
      // select takes whole seconds and microseconds apart: a limit of 1500 ms becomes 1 s and
      // 500000 us.
      tv.tv_usec = static_cast<long>((limit.count() % 1000) * 1000);
      // Winsock reports a refused connect in the except set, so watching it ends the wait early
      // instead of at the limit.
      if (::select(0, nullptr, &writable, &failed, &tv) > 0 && FD_ISSET(s, &writable)) {
        int err = 0;
        int len = sizeof err;
        ok = ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 && err == 0;
      }
    }
  }
  ::closesocket(s);
  return ok;
}

bool winsock_started() {
  static std::once_flag started;
  static bool winsock = false;
  std::call_once(started, [] {
    WSADATA data;
    winsock = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return winsock;
}

}  // namespace

bool tcp_reachable(std::string_view address, std::chrono::milliseconds per_address) {
  if (!winsock_started()) return false;
  auto hp = split_host_port(address);
  if (!hp) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (::getaddrinfo(hp->host.c_str(), std::to_string(hp->port).c_str(), &hints, &list) != 0) return false;
  bool reachable = false;
  // The limit applies to each address: three silent ones at 2000 ms take about 6 s.
  for (addrinfo* ai = list; ai && !reachable; ai = ai->ai_next) reachable = connect_within(*ai, per_address);
  ::freeaddrinfo(list);
  return reachable;
}

std::optional<std::uint16_t> free_loopback_port() {
  if (!winsock_started()) return std::nullopt;
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname then reads the choice back into a.
  a.sin_port = 0;
  int len = sizeof a;
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::closesocket(s);
  if (!ok) return std::nullopt;
  return ntohs(a.sin_port);
}

}  // namespace carrivo::platform::net
