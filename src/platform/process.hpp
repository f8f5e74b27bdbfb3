// Child processes: start a program with an argument list (never through a shell), talk to it over
// pipes, wait for it with or without a time limit, and end it (with its descendants when it was
// started in a group of its own).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/io_error.hpp"

namespace carrivo::platform::process {

// Where a standard stream of the child goes.
enum class Stdio {
  Inherit,   // the parent's own stream
  Null,      // the null device
  Pipe,      // a pipe the parent reads (stdout, stderr) or writes (stdin)
  ToStdout,  // stderr only: into the same place as the child's stdout
  // stdin only: on Windows the input of the console the child gets (every child has one of its
  // own, without a window), read as a user's typing is read; elsewhere the same as Inherit.
  Console,
};

struct SpawnOptions {
  // argv[0] is the program: a path, or a bare name looked up on PATH when `search_path` is set.
  // Texts are UTF-8.
  std::vector<std::string> argv;
  bool search_path = false;
  // Folder the child starts in; the parent's current folder when absent.
  std::optional<std::filesystem::path> working_dir;
  // Changes to the inherited environment, applied in order: a value sets the variable, nothing
  // removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  Stdio stdin_mode = Stdio::Inherit;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  // Starts the child as the leader of a new process group, so that kill() also ends everything it
  // started. On Windows the group (which ignores the console's Ctrl-C) is in a job object that
  // ends all of it at once, and also when the Child is released; without a job, taskkill /T.
  bool new_group = false;
};

struct ExitStatus {
  std::optional<int> code;  // the exit code; absent when the child was ended by a signal
  int signal = 0;           // the ending signal (POSIX only), else 0

  bool success() const { return code && *code == 0; }
};

// The parent's read end of one of a child's output pipes, taken out of its Child so that a thread
// of its own can read it and outlive the Child. Releasing it closes the pipe: a child that goes on
// writing sees a broken pipe.
class PipeReader {
 public:
  PipeReader() = default;
  ~PipeReader();
  PipeReader(PipeReader&& other) noexcept;
  PipeReader& operator=(PipeReader&& other) noexcept;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  bool valid() const;
  // Blocks until something arrives; 0 at the end of the stream. With a time limit, a read that
  // finds nothing in time fails with IoKind::TimedOut.
  IoResult<std::size_t> read(std::span<std::uint8_t> out, std::optional<std::chrono::milliseconds> timeout = {});
  void close();

 private:
  friend class Child;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// A started child. Move-only. Releasing a child that still runs ends it (kill) and reaps it, so a
// failing test never leaves a process behind.
struct RunResult;
class Child;
IoResult<RunResult> run(const SpawnOptions& options, std::string_view input,
                        std::optional<std::chrono::milliseconds> timeout);

class Child {
 public:
  Child() = default;
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  static IoResult<Child> spawn(const SpawnOptions& options);

  bool valid() const { return pid_ != 0; }
  std::uint32_t pid() const { return pid_; }

  // Reads up to out.size() bytes from the child's stdout (stderr) pipe; 0 at its end. With a time
  // limit, a read that finds nothing in time fails with IoKind::TimedOut.
  IoResult<std::size_t> read_stdout(std::span<std::uint8_t> out,
                                    std::optional<std::chrono::milliseconds> timeout = {});
  IoResult<std::size_t> read_stderr(std::span<std::uint8_t> out,
                                    std::optional<std::chrono::milliseconds> timeout = {});
  // Writes all bytes to the child's stdin pipe. A child that closed its end gives an error, never
  // a signal in this process.
  IoStatus write_stdin(std::span<const std::uint8_t> data);
  // Closes the parent's end of the stdin pipe, so that the child sees the end of its input.
  void close_stdin();
  // Hands the parent's end of the stdout (stderr) pipe over; the Child no longer reads or closes
  // it. Invalid when the stream is not piped or was taken already.
  PipeReader take_stdout();
  PipeReader take_stderr();

  // Blocks until the child ends.
  IoResult<ExitStatus> wait();
  // The exit status when the child has ended within `timeout`, nothing otherwise.
  IoResult<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
  // Ends the child at once (SIGKILL / TerminateProcess), its whole group when it has one. Does not
  // reap it: call wait() afterwards. A child that already ended is not an error.
  IoStatus kill();

 private:
  friend IoResult<RunResult> run(const SpawnOptions&, std::string_view,
                                 std::optional<std::chrono::milliseconds>);
  void close_pipes();

  std::uint32_t pid_ = 0;
  bool group_ = false;
  std::optional<ExitStatus> status_;
#ifdef _WIN32
  void* process_ = nullptr;
  void* job_ = nullptr;
  void* stdin_ = nullptr;
  void* stdout_ = nullptr;
  void* stderr_ = nullptr;
#else
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
#endif
};

// The file this process was started from (a copy of a program is its own file).
IoResult<std::filesystem::path> current_program();

// True when a process with this id exists (it may belong to another user).
bool is_process_running(std::uint32_t pid);

// The name of the null device ("/dev/null"; "NUL" on Windows), for programs that take it as a path
// (git's core.hooksPath).
const char* null_device();

// What run() gives back.
struct RunResult {
  ExitStatus status;
  std::string out;         // everything the child wrote to stdout (when piped)
  std::string err;         // everything the child wrote to stderr (when piped)
  bool timed_out = false;  // the child was ended because it overran the time limit
};

// Runs a child to its end: writes `input` to its stdin (when piped, then closes it), collects
// stdout and stderr (when piped) without deadlocking on full pipes, and ends the child (its group
// when it has one) if it overruns `timeout`.
IoResult<RunResult> run(const SpawnOptions& options, std::string_view input = {},
                        std::optional<std::chrono::milliseconds> timeout = {});

}  // namespace carrivo::platform::process
