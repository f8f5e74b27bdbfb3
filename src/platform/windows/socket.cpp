/*
 * Wraps Winsock calls behind the Socket type and reduces their outcomes to kInvalid, false,
 * kTimedOut or kFailed. Nothing here starts Winsock, so it must be running already.
 */
#include "platform/socket.hpp"

#include <winsock2.h>

#include <algorithm>

namespace carrivo::platform::socket {

namespace {
SOCKET sock(Socket s) { return static_cast<SOCKET>(s); }
}  // namespace

// The copy is a second descriptor for the same underlying socket: each needs its own close, while
// a shutdown through either affects both.
Socket duplicate(Socket s) {
  WSAPROTOCOL_INFOW info;
  if (::WSADuplicateSocketW(sock(s), ::GetCurrentProcessId(), &info) != 0) return kInvalid;
  const SOCKET d =
      ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, WSA_FLAG_OVERLAPPED);
  return d == INVALID_SOCKET ? kInvalid : static_cast<Socket>(d);
}
void close(Socket s) { ::closesocket(sock(s)); }
void shutdown_both(Socket s) { ::shutdown(sock(s), SD_BOTH); }
void shutdown_send(Socket s) { ::shutdown(sock(s), SD_SEND); }

bool send_some(Socket s, const char* data, std::size_t n, std::size_t& sent) {
  // One call passes at most 1 MiB, so 3 MiB needs three or more; callers advance by sent.
  const int r = ::send(sock(s), data, static_cast<int>(std::min<std::size_t>(n, 1 << 20)), 0);
  if (r <= 0) return false;
  sent = static_cast<std::size_t>(r);
  return true;
}

void set_receive_timeout(Socket s, std::chrono::milliseconds t) {
  // Zero means no time limit to Winsock, not an immediate return.
  const DWORD ms = static_cast<DWORD>(t.count());
  ::setsockopt(sock(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

long receive_some(Socket s, char* buf, std::size_t n) {
  const int r = ::recv(sock(s), buf, static_cast<int>(n), 0);
  // With a non-empty buffer, 0 means the peer has finished sending.
  if (r >= 0) return r;
  return ::WSAGetLastError() == WSAETIMEDOUT ? kTimedOut : kFailed;
}

void exclusive_port(Socket s) {
  // SO_EXCLUSIVEADDRUSE refuses a second listener (with SO_REUSEADDR first, as the library does there).
  const BOOL yes = TRUE;
  ::setsockopt(sock(s), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
  ::setsockopt(sock(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

}  // namespace carrivo::platform::socket
