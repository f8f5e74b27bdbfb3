#include "core/git/runner.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/git/output_text.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace carrivo::git {

namespace process = platform::process;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kPoll = std::chrono::milliseconds(5);
// How long a reader waits for bytes before it looks at the stop flag.
constexpr auto kReaderSlice = std::chrono::milliseconds(50);

enum class Ended { Exited, Cancelled, TimedOut, QueryFailed, StartFailed };

struct Outcome {
  Ended how = Ended::Exited;
  std::string error_text;  // StartFailed, QueryFailed: the system's text
  int code = 0;
  std::string out;
  std::string err;
  bool over_limit = false;
};

// Keeps what a pipe delivers within its bounds and drains the rest, so git never stalls.
struct PipeReader {
  std::string kept;
  std::atomic<bool> done{false};
  std::thread thread;
};

void read_pipe(process::Child& child, bool is_stdout, std::uint64_t limit, bool drop_whole_block,
               const std::atomic<bool>& stop, std::atomic<bool>* over_limit, PipeReader& into) {
  std::vector<std::uint8_t> buf(65536);
  // The stop flag is also looked at between blocks: what git started may go on writing.
  while (!stop.load()) {
    auto n = is_stdout ? child.read_stdout(buf, kReaderSlice) : child.read_stderr(buf, kReaderSlice);
    if (!n) {
      if (n.error().kind == platform::IoKind::TimedOut) continue;
      break;
    }
    if (*n == 0) break;
    const char* data = reinterpret_cast<const char*>(buf.data());
    if (drop_whole_block) {
      if (into.kept.size() + *n > limit) {
        if (over_limit) over_limit->store(true);
      } else {
        into.kept.append(data, *n);
      }
    } else if (into.kept.size() < limit) {
      into.kept.append(data, static_cast<std::size_t>(std::min<std::uint64_t>(*n, limit - into.kept.size())));
    }
  }
  into.done.store(true);
}

int exit_code_of(const process::ExitStatus& s) {
  if (s.code) return static_cast<std::int32_t>(*s.code);
  return 128 + s.signal;
}

Outcome run_git(GitCommand command, std::uint64_t limit_seconds, const CancelView& cancel,
                std::uint64_t out_limit, std::uint64_t err_limit, bool out_drops_blocks) {
  Outcome o;
  command.stdin_mode = process::Stdio::Null;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Pipe;
  auto spawned = process::Child::spawn(command);
  if (!spawned) {
    o.how = Ended::StartFailed;
    o.error_text = platform::system_text(spawned.error());
    return o;
  }
  process::Child& child = *spawned;
  std::atomic<bool> stop{false};
  std::atomic<bool> over{false};
  PipeReader out, err;
  auto finish_readers = [&] {
    stop.store(true);
    if (out.thread.joinable()) out.thread.join();
    if (err.thread.joinable()) err.thread.join();
  };
  try {
    out.thread = std::thread(read_pipe, std::ref(child), true, out_limit, out_drops_blocks, std::cref(stop),
                             &over, std::ref(out));
    err.thread = std::thread(read_pipe, std::ref(child), false, err_limit, false, std::cref(stop), nullptr,
                             std::ref(err));
  } catch (const std::system_error& e) {
    (void)child.kill();
    (void)child.wait();
    finish_readers();
    o.how = Ended::QueryFailed;
    o.error_text = e.what();
    return o;
  }
  const auto limit = std::chrono::seconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(limit_seconds, 100ull * 365 * 24 * 3600)));
  const auto start = Clock::now();
  auto end_child = [&](Ended how) {
    (void)child.kill();
    (void)child.wait();
    finish_readers();
    o.how = how;
    return o;
  };
  std::optional<process::ExitStatus> status;
  for (;;) {
    if (is_cancelled(cancel)) return end_child(Ended::Cancelled);
    if (!status) {
      // The poll interval is spent waiting for the exit, so that a quick git is seen at once.
      auto st = child.wait_for(kPoll);
      if (!st) {
        o.error_text = platform::system_text(st.error());
        return end_child(Ended::QueryFailed);
      }
      status = *st;
    }
    // After the exit, the readers may still be held by a process git started: the limit stands.
    if (status && out.done.load() && err.done.load()) break;
    if (Clock::now() - start > limit) return end_child(Ended::TimedOut);
    if (status) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  finish_readers();
  o.code = exit_code_of(*status);
  o.out = std::move(out.kept);
  o.err = std::move(err.kept);
  o.over_limit = over.load();
  return o;
}

}  // namespace

std::expected<std::string, std::string> run_git_short(GitCommand command) {
  constexpr auto kAll = std::numeric_limits<std::uint64_t>::max();
  Outcome o = run_git(std::move(command), kShortLimitSeconds, nullptr, kAll, kAll, false);
  switch (o.how) {
    case Ended::StartFailed:
      return std::unexpected(fmt::format("cannot run git: {}", o.error_text));
    case Ended::QueryFailed:
      return std::unexpected(fmt::format("git failed: {}", o.error_text));
    case Ended::TimedOut:
    case Ended::Cancelled:
      return std::unexpected(std::string("git timed out"));
    case Ended::Exited:
      break;
  }
  if (o.code == 0) return std::string(text::trim_unicode_space(text::to_valid_utf8(o.out)));
  if (text::to_valid_utf8(o.err).find("dubious ownership") != std::string::npos) {
    return std::unexpected(std::string("dubious ownership"));
  }
  return std::unexpected(fmt::format("git exited with {}", o.code));
}

std::expected<GitOutput, RepoError> run_git_capture(GitCommand command, std::uint64_t time_limit_seconds,
                                                    std::uint64_t output_limit, const CancelView& cancel) {
  Outcome o = run_git(std::move(command), time_limit_seconds, cancel, output_limit, kKeptStderrBytes, true);
  switch (o.how) {
    case Ended::StartFailed:
      return std::unexpected(RepoError::git(fmt::format("cannot run git: {}", o.error_text)));
    case Ended::QueryFailed:
      return std::unexpected(RepoError::git(fmt::format("git failed: {}", o.error_text)));
    case Ended::TimedOut:
      return std::unexpected(RepoError::git("git timed out"));
    case Ended::Cancelled:
      return std::unexpected(RepoError::cancelled());
    case Ended::Exited:
      break;
  }
  if (o.code == 0) {
    if (o.over_limit) return std::unexpected(RepoError::output_too_large());
    return GitOutput{std::move(o.out), std::move(o.err)};
  }
  const std::string err = text::to_valid_utf8(o.err);
  if (err.find("dubious ownership") != std::string::npos) return std::unexpected(RepoError::dubious_ownership());
  const std::string line = text::char_prefix(first_line(err).value_or(""), 200);
  return std::unexpected(
      RepoError::git(fmt::format("git exited with {}{}{}", o.code, line.empty() ? "" : ": ", line)));
}

}  // namespace carrivo::git
