/*
 * Starts child processes with posix_spawn, moves bytes through their pipes, and waits for or kills
 * them. Child::spawn prepares the pipes, signals and environment, then hands the parent's pipe
 * ends to a Child, whose destructor kills and reaps a child not yet waited for. The first
 * successful wait stores the exit status, and later waits and kills rely on that stored value. run
 * combines these parts in one poll loop that feeds stdin and drains both outputs together, then
 * collects the status.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

extern char** environ;

namespace carrivo::platform::process {

namespace {

// Resetting to -1 makes a repeated call harmless; closing the old number again could hit an
// unrelated file that has since received it.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writing into the pipe of a child that has ended must come back as EPIPE, not end this process.
// Children get the default disposition back (POSIX_SPAWN_SETSIGDEF).
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::vector<std::string> child_environment(const SpawnOptions& o) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : o.env) {
    // The "=" keeps longer names intact: with A=1 and AB=2 inherited, setting A to 3 removes only
    // A=1 and leaves AB=2, A=3. Erasing first also means that the last change to a name wins.
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& kv) { return kv.starts_with(prefix); });
    if (value) env.push_back(prefix + *value);
  }
  return env;
}

// Exactly one part is filled for an ended child: exit(3) gives code 3 and signal 0, while SIGKILL
// gives no code and signal 9.
ExitStatus status_of(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  return s;
}

// Owns the file actions and attributes of one posix_spawn call.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Does one read and returns what is there, which may be less than out holds. Pass a non-empty
// buffer: a zero-byte read also returns 0 and would look like the end of the stream.
IoResult<std::size_t> read_pipe(int& fd, std::span<std::uint8_t> out,
                                std::optional<std::chrono::milliseconds> timeout) {
  if (fd < 0) return std::unexpected(IoError::of_kind(IoKind::InvalidInput, "the stream is not piped"));
  if (timeout) {
    // poll also wakes when the writer hangs up; the read below then returns 0 instead of a
    // timeout.
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(timeout->count()));
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(os_error(errno, "cannot wait for the child's output"));
    if (r == 0) {
      return std::unexpected(IoError::of_kind(IoKind::TimedOut, "the child wrote nothing in time"));
    }
  }
  for (;;) {
    ssize_t n = ::read(fd, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error(errno, "cannot read the child's output"));
  }
}

}  // namespace

Child::~Child() {
  // A stored status means the child is already reaped and its pid may belong to another process,
  // so it must not be signalled. Otherwise wait follows kill so that no zombie remains.
  if (pid_ != 0 && !status_) {
    (void)kill();
    (void)wait();
  }
  close_pipes();
}

// The source is left with pid 0 and descriptors of -1, so its destructor neither kills the child
// nor closes the pipes that now belong here.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      group_(other.group_),
      status_(std::move(other.status_)),
      stdin_(std::exchange(other.stdin_, -1)),
      stdout_(std::exchange(other.stdout_, -1)),
      stderr_(std::exchange(other.stderr_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Ends and reaps the child held so far and closes its pipes before the new one is moved in, so
    // an assignment can block until the old child is gone.
    this->~Child();
    new (this) Child(std::move(other));
  }
  return *this;
}

void Child::close_pipes() {
  close_fd(stdin_);
  close_fd(stdout_);
  close_fd(stderr_);
}

IoResult<Child> Child::spawn(const SpawnOptions& o) {
  if (o.argv.empty()) return std::unexpected(IoError::of_kind(IoKind::InvalidInput, "no program to start"));
  SpawnSetup setup;
  // Pipe ends are close-on-exec; dup2 onto 0/1/2 gives the child its copies without the flag.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    // Unused ends are still -1 and are skipped, so this works at any stage, for instance when the
    // third pipe fails after two were made.
    for (int* p : {in, out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  auto make_pipe = [&](int(&fds)[2]) -> IoStatus {
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      // Saved first because the close calls may overwrite errno.
      int e = errno;
      close_all();
      return std::unexpected(os_error(e, "cannot create a pipe"));
    }
    return {};
  };
  // The file actions run in the child in the order they are added here, before the program is
  // loaded.
  auto* fa = &setup.actions;
  switch (o.stdin_mode) {
    case Stdio::Pipe:
      if (auto r = make_pipe(in); !r) return std::unexpected(r.error());
      ignore_sigpipe_once();
      posix_spawn_file_actions_adddup2(fa, in[0], 0);
      break;
    case Stdio::Null:
      posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
      break;
    default:
      break;
  }
  switch (o.stdout_mode) {
    case Stdio::Pipe:
      if (auto r = make_pipe(out); !r) return std::unexpected(r.error());
      posix_spawn_file_actions_adddup2(fa, out[1], 1);
      break;
    case Stdio::Null:
      posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);
      break;
    default:
      break;
  }
  switch (o.stderr_mode) {
    case Stdio::Pipe:
      if (auto r = make_pipe(err); !r) return std::unexpected(r.error());
      posix_spawn_file_actions_adddup2(fa, err[1], 2);
      break;
    case Stdio::Null:
      posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0);
      break;
    case Stdio::ToStdout:
      // Must come after the stdout action: descriptor 2 then copies whatever 1 has become, be it
      // the pipe, the null device or the inherited stream.
      posix_spawn_file_actions_adddup2(fa, 1, 2);
      break;
    default:
      break;
  }
  // Changes the folder in the child only; the parent's current folder, shared by all its threads,
  // stays as it is.
  if (o.working_dir) posix_spawn_file_actions_addchdir_np(fa, o.working_dir->c_str());

  // Ignored signals and the signal mask survive exec. Without these resets a child could inherit
  // the ignored SIGPIPE, or blocked SIGINT and SIGTERM, which would then stay pending instead of
  // ending it.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &mask);
  if (o.new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's own pid; kill() relies on this when it
    // negates pid_.
    posix_spawnattr_setpgroup(&setup.attr, 0);
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<char*> argv;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(o);
  std::vector<char*> envp;
  // These pointers refer into the strings of env, which must stay alive and unchanged until the
  // spawn call returns. The same holds for argv and o.argv.
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = o.search_path ? ::posix_spawnp(&pid, argv[0], fa, &setup.attr, argv.data(), envp.data())
                         : ::posix_spawn(&pid, argv[0], fa, &setup.attr, argv.data(), envp.data());
  if (rc != 0) {
    close_all();
    return std::unexpected(os_error(rc, fmt::format("cannot start {}", o.argv[0])));
  }
  Child c;
  c.pid_ = static_cast<std::uint32_t>(pid);
  c.group_ = o.new_group;
  // The parent must drop the child's ends. If it kept the write end of stdout, reads would never
  // reach the end of the stream; if it kept the read end of stdin, writes to a dead child would
  // not fail with EPIPE.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  c.stdin_ = in[1];
  c.stdout_ = out[0];
  c.stderr_ = err[0];
  return c;
}

IoResult<std::size_t> Child::read_stdout(std::span<std::uint8_t> out,
                                         std::optional<std::chrono::milliseconds> timeout) {
  return read_pipe(stdout_, out, timeout);
}

IoResult<std::size_t> Child::read_stderr(std::span<std::uint8_t> out,
                                         std::optional<std::chrono::milliseconds> timeout) {
  return read_pipe(stderr_, out, timeout);
}

IoStatus Child::write_stdin(std::span<const std::uint8_t> data) {
  if (stdin_ < 0) return std::unexpected(IoError::of_kind(IoKind::InvalidInput, "stdin is not piped"));
  // A write may take only part of the data: if 65536 of 100000 bytes go through, the loop
  // continues with the other 34464. It can block for as long as the child does not read.
  while (!data.empty()) {
    ssize_t n = ::write(stdin_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Reached only when the pipe is non-blocking; waiting in poll avoids spinning until there is
      // room.
      if (errno == EAGAIN) {
        pollfd p{stdin_, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return std::unexpected(os_error(errno, "cannot write to the child"));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

void Child::close_stdin() { close_fd(stdin_); }

PipeReader Child::take_stdout() {
  PipeReader r;
  // With -1 left behind, close_pipes skips the stream and read_stdout reports it as not piped.
  r.fd_ = std::exchange(stdout_, -1);
  return r;
}

PipeReader Child::take_stderr() {
  PipeReader r;
  r.fd_ = std::exchange(stderr_, -1);
  return r;
}

PipeReader::~PipeReader() { close(); }
PipeReader::PipeReader(PipeReader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far would leak if it were overwritten without this close.
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
bool PipeReader::valid() const { return fd_ >= 0; }
void PipeReader::close() { close_fd(fd_); }
IoResult<std::size_t> PipeReader::read(std::span<std::uint8_t> out, std::optional<std::chrono::milliseconds> timeout) {
  return read_pipe(fd_, out, timeout);
}

IoResult<std::filesystem::path> current_program() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(os_error(ec.value(), "cannot find the running program"));
  return p;
}

bool is_process_running(std::uint32_t pid) {
  // kill gives 0 and negative ids a special meaning. An id of 4294967295 would become -1 in the
  // cast and address every process that may be signalled, not one.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  // Only "no such process" says it is gone; EPERM (another user's) and anything else count as running.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

IoResult<ExitStatus> Child::wait() {
  // A child can be reaped only once, so repeated calls answer from the stored status rather than
  // from waitpid.
  if (status_) return *status_;
  if (pid_ == 0) return std::unexpected(IoError::of_kind(IoKind::InvalidInput, "no child"));
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(static_cast<pid_t>(pid_), &st, 0);
    if (r >= 0) break;
    if (errno != EINTR) return std::unexpected(os_error(errno, "cannot wait for the child"));
  }
  status_ = status_of(st);
  return *status_;
}

// Polls with WNOHANG and sleeps in between, 1, 2, 4 ms and so on up to 50 ms, never past the
// deadline. The check comes before the deadline test, so a timeout of 0 still notices a child that
// has already ended.
IoResult<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ == 0) return std::unexpected(IoError::of_kind(IoKind::InvalidInput, "no child"));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(static_cast<pid_t>(pid_), &st, WNOHANG);
    if (r < 0 && errno != EINTR) return std::unexpected(os_error(errno, "cannot wait for the child"));
    if (r > 0) {
      status_ = status_of(st);
      return status_;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<ExitStatus>{};
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

IoStatus Child::kill() {
  if (pid_ == 0 || status_) return {};
  // A negative id signals the whole process group.
  const pid_t target = group_ ? -static_cast<pid_t>(pid_) : static_cast<pid_t>(pid_);
  // ESRCH means there is nothing left to signal, which is the result the caller wanted.
  if (::kill(target, SIGKILL) != 0 && errno != ESRCH) {
    return std::unexpected(os_error(errno, "cannot end the child"));
  }
  return {};
}

IoResult<RunResult> run(const SpawnOptions& options, std::string_view input,
                        std::optional<std::chrono::milliseconds> timeout) {
  auto spawned = Child::spawn(options);
  if (!spawned) return std::unexpected(spawned.error());
  Child& child = *spawned;
  RunResult res;
  // Empty input closes the pipe at once so that the child sees its end. Otherwise the pipe becomes
  // non-blocking: a blocking write of a large input could hang while the child itself is stuck on
  // a full stdout that nobody drains.
  if (child.stdin_ >= 0) {
    if (input.empty()) {
      child.close_stdin();
    } else {
      ::fcntl(child.stdin_, F_SETFL, ::fcntl(child.stdin_, F_GETFL) | O_NONBLOCK);
    }
  }
  const bool limited = timeout.has_value();
  const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  char buf[65536];
  for (;;) {
    // Rebuilt each round because streams close along the way. The loop ends once none is open,
    // which for an output needs every holder of its write end to be gone, including processes the
    // child started.
    std::vector<pollfd> fds;
    if (child.stdin_ >= 0) fds.push_back({child.stdin_, POLLOUT, 0});
    if (child.stdout_ >= 0) fds.push_back({child.stdout_, POLLIN, 0});
    if (child.stderr_ >= 0) fds.push_back({child.stderr_, POLLIN, 0});
    if (fds.empty()) break;
    int wait_ms = -1;
    if (limited) {
      // Rounding up keeps a remainder of 0.4 ms as 1 ms; rounding down would report a timeout too
      // early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        res.timed_out = true;
        break;
      }
      // The cap keeps the value within int. When poll returns after 60 seconds with nothing ready,
      // the loop just computes the time left again.
      wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60000));
    }
    int r = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno, "cannot wait for the child's output"));
    }
    for (const pollfd& p : fds) {
      // Hang-ups and errors also set revents, so the write or read below runs, sees the failure or
      // the end, and closes the stream.
      if (p.revents == 0) continue;
      if (p.fd == child.stdin_) {
        ssize_t n = ::write(p.fd, input.data(), input.size());
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
          input = {};  // the child stopped reading: what it wrote and its status still count
        } else if (n > 0) {
          input.remove_prefix(static_cast<std::size_t>(n));
        }
        if (input.empty()) child.close_stdin();
        continue;
      }
      // A closed stream is -1 and matches no polled descriptor, so data from stderr still goes to
      // err after stdout has ended.
      std::string& sink = p.fd == child.stdout_ ? res.out : res.err;
      int& fd = p.fd == child.stdout_ ? child.stdout_ : child.stderr_;
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n > 0) {
        sink.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(fd);
      }
    }
  }
  // Closed outputs do not mean that the child has ended, so it gets whatever is left of the limit.
  // With the time used up, wait_for(0) still checks once.
  if (!res.timed_out && limited) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto st = child.wait_for(std::max(left, std::chrono::milliseconds(0)));
    if (!st) return std::unexpected(st.error());
    if (*st) {
      res.status = **st;
      return res;
    }
    res.timed_out = true;
  }
  if (res.timed_out) (void)child.kill();
  // Reaps the child just killed, or waits without limit when no timeout was given.
  auto st = child.wait();
  if (!st) return std::unexpected(st.error());
  res.status = *st;
  return res;
}

const char* null_device() { return "/dev/null"; }

}  // namespace carrivo::platform::process
