#include "platform/console.hpp"
#include "platform/console_line.hpp"

#include <unistd.h>

#include <cerrno>

namespace carrivo::platform::console {

namespace {

void write_all_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::vector<std::string> command_line_args(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

void write_stdout(std::string_view text) { write_all_fd(STDOUT_FILENO, text); }
void write_stderr(std::string_view text) { write_all_fd(STDERR_FILENO, text); }

// Nothing is held back here: every write went to the descriptor already.
void flush_stdout() {}

IoResult<std::optional<std::string>> read_stdin_line() {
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
