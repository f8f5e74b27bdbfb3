/*
 * Maps socket operations onto POSIX descriptors. send_some and receive_some make one system call
 * each, so callers loop for the rest. Duplicates share one connection: shutdown affects them all,
 * close only its own descriptor.
 */
#include "platform/socket.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace carrivo::platform::socket {

namespace {
int fd(Socket s) { return static_cast<int>(s); }
}  // namespace

Socket duplicate(Socket s) { return ::dup(fd(s)); }
void close(Socket s) { ::close(fd(s)); }
void shutdown_both(Socket s) { ::shutdown(fd(s), SHUT_RDWR); }
void shutdown_send(Socket s) { ::shutdown(fd(s), SHUT_WR); }

bool send_some(Socket s, const char* data, std::size_t n, std::size_t& sent) {
  // MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE. On failure, sent
  // is left untouched.
  const ssize_t r = ::send(fd(s), data, n, MSG_NOSIGNAL);
  if (r <= 0) return false;
  sent = static_cast<std::size_t>(r);
  return true;
}

void set_receive_timeout(Socket s, std::chrono::milliseconds t) {
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 µs; zero means no timeout.
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

long receive_some(Socket s, char* buf, std::size_t n) {
  const ssize_t r = ::recv(fd(s), buf, n, 0);
  if (r >= 0) return static_cast<long>(r);
  // A result of 0 means the peer finished sending; an interrupted call counts as kTimedOut, so the
  // caller can retry.
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? kTimedOut : kFailed;
}

void exclusive_port(Socket s) {
  // SO_REUSEADDR alone: it allows a bind past TIME_WAIT and, unlike SO_REUSEPORT, refuses a second
  // listener on the port.
  int yes = 1;
  ::setsockopt(fd(s), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace carrivo::platform::socket
