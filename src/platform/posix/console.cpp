#include "platform/console.hpp"
#include "platform/console_line.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace carrivo::platform::console {

namespace {

// Set on the first failed write to the stream (descriptor 1 or 2).
std::atomic<bool> g_ended[3];

void write_all_fd(int fd, std::string_view text) {
  if (g_ended[fd].load(std::memory_order_relaxed)) return;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // A stream that is only busy (non-blocking, full) has not ended.
      if (errno != EAGAIN) g_ended[fd].store(true, std::memory_order_relaxed);
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void open_missing_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one, as the ones below it are open by now.
    const int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got >= 0 && got != fd) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
}

// Children get the default action back (the process runner resets it in every child it starts).
void keep_running_when_output_closes() { ::signal(SIGPIPE, SIG_IGN); }

std::vector<std::string> command_line_args(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

void write_stdout(std::string_view text) { write_all_fd(STDOUT_FILENO, text); }
void write_stderr(std::string_view text) { write_all_fd(STDERR_FILENO, text); }
bool stdout_ended() { return g_ended[STDOUT_FILENO].load(std::memory_order_relaxed); }

// Nothing is held back here: every write went to the descriptor already.
void flush_stdout() {}

namespace {

// A regular file is read in blocks and its offset put back to just after the line: as exact as
// one byte per read, without a system call per byte (a line of 200 MB took minutes).
IoResult<std::optional<std::string>> read_file_line() {
  LineKeeper line;
  bool any = false;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    any = true;
    const auto* nl = static_cast<const char*>(std::memchr(buf, '\n', static_cast<std::size_t>(n)));
    const ssize_t take = nl ? nl - buf + 1 : n;
    for (ssize_t i = 0; i < take; ++i) line.add(buf[i]);
    if (nl) {
      if (take < n && ::lseek(STDIN_FILENO, take - n, SEEK_CUR) < 0) return std::unexpected(os_error(errno));
      break;
    }
  }
  if (!any) return std::optional<std::string>{};
  return std::optional<std::string>{line.take()};
}

}  // namespace

IoResult<std::optional<std::string>> read_stdin_line() {
  struct stat st;
  if (::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) return read_file_line();
  // One byte per read: a pipe cannot be pushed back into, and reading ahead would steal the answers
  // of later questions.
  LineKeeper line;
  bool any = false;
  while (true) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A closed standard input has nothing to give, like an empty one.
      if (errno == EBADF) break;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    any = true;
    line.add(c);
    if (c == '\n') break;
  }
  if (!any) return std::optional<std::string>{};
  return std::optional<std::string>{line.take()};
}

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }
bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace carrivo::platform::console
