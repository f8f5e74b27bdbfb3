#include "core/runner/runner.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace carrivo::runner {

namespace process = platform::process;
using Clock = std::chrono::steady_clock;

namespace {

// How long a reader waits for bytes before it looks at its stop flag: a process the program
// started may hold the pipe open long after the program itself has gone.
constexpr auto kReaderSlice = std::chrono::milliseconds(50);
constexpr std::size_t kBlock = 65536;

// The runs with a program running, and whether the process is ending.
struct Runs {
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;
  std::atomic<bool> ending{false};
};

Runs& runs() {
  static Runs r;
  return r;
}

// Holds one place among the running runs from the start of its program until its end was seen.
class RunningSlot {
 public:
  // False once the process is ending: no program starts any more.
  bool take() {
    Runs& r = runs();
    std::lock_guard lock(r.mutex);
    if (r.ending.load()) return false;
    ++r.running;
    held_ = true;
    return true;
  }
  void release() {
    if (!held_) return;
    held_ = false;
    Runs& r = runs();
    {
      std::lock_guard lock(r.mutex);
      --r.running;
    }
    r.idle.notify_all();
  }
  ~RunningSlot() { release(); }

 private:
  bool held_ = false;
};

bool process_ending() { return runs().ending.load(std::memory_order_acquire); }

struct Reader {
  process::PipeReader pipe;
  StreamCap cap;
  std::string kept;
  bool over = false;  // written by the reader, read after it is done
  std::atomic<bool> done{false};
  std::thread thread;
};

void read_stream(Reader& r, const std::atomic<bool>& stop) {
  std::vector<std::uint8_t> buf(kBlock);
  while (!stop.load()) {
    std::size_t want = buf.size();
    if (r.cap.over == StreamCap::Over::Close) {
      if (r.kept.size() >= r.cap.bytes) break;
      want = static_cast<std::size_t>(std::min<std::uint64_t>(want, r.cap.bytes - r.kept.size()));
    }
    auto n = r.pipe.read(std::span<std::uint8_t>(buf.data(), want), kReaderSlice);
    if (!n) {
      if (n.error().kind == platform::IoKind::TimedOut) continue;
      break;  // a read error keeps what was read
    }
    if (*n == 0) break;
    const char* data = reinterpret_cast<const char*>(buf.data());
    switch (r.cap.over) {
      case StreamCap::Over::DropBlock:
        if (r.kept.size() + *n > r.cap.bytes)
          r.over = true;
        else
          r.kept.append(data, *n);
        break;
      case StreamCap::Over::Cut:
        if (r.kept.size() < r.cap.bytes)
          r.kept.append(data, static_cast<std::size_t>(std::min<std::uint64_t>(*n, r.cap.bytes - r.kept.size())));
        break;
      case StreamCap::Over::Close:
        r.kept.append(data, *n);
        break;
    }
  }
  r.pipe.close();
  r.done.store(true);
}

// Waits for the reader to see the end of its stream until `deadline`.
bool done_by(const Reader& r, Clock::time_point deadline) {
  while (!r.done.load()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

// One frame owns the child, its reader threads and its running slot, so that every way out (a failed
// start, a failed wait, a cancel, a time-out, the exit) ends and joins them in one place: split up,
// each part would need to hand the others' clean-up along.
std::expected<RunResult, RunError> run(const RunOptions& o) {
  const std::string program = o.argv.empty() ? std::string() : o.argv[0];
  RunningSlot slot;
  RunResult result;
  if (!slot.take()) {
    result.ending = RunResult::Ending::Cancelled;
    return result;
  }

  process::SpawnOptions spawn;
  spawn.argv = o.argv;
  spawn.search_path = o.search_path;
  spawn.env = o.env;
  spawn.working_dir = o.folder;
  spawn.stdin_mode = o.input ? process::Stdio::Pipe : process::Stdio::Null;
  spawn.stdout_mode = process::Stdio::Pipe;
  spawn.stderr_mode = process::Stdio::Pipe;
  spawn.new_group = o.whole_tree;
  auto spawned = process::Child::spawn(spawn);
  if (!spawned) return std::unexpected(RunError::cannot_start(program, platform::system_text(spawned.error())));
  process::Child& child = *spawned;

  std::atomic<bool> stop{false};
  Reader out, err;
  out.pipe = child.take_stdout();
  out.cap = o.out;
  err.pipe = child.take_stderr();
  err.cap = o.err;
  std::thread writer;
  auto end_child = [&] {
    // Its group or job when it has one: everything it started ends with it.
    (void)child.kill();
    if (auto waited = child.wait()) result.status = *waited;
    slot.release();
  };
  auto finish_threads = [&] {
    stop.store(true);
    for (std::thread* t : {&writer, &out.thread, &err.thread})
      if (t->joinable()) t->join();
  };
  try {
    if (o.input) {
      writer = std::thread([&child, data = *o.input] {
        (void)child.write_stdin({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
        child.close_stdin();
      });
    }
    out.thread = std::thread(read_stream, std::ref(out), std::cref(stop));
    err.thread = std::thread(read_stream, std::ref(err), std::cref(stop));
  } catch (const std::system_error& e) {
    // Without its threads the run cannot be watched: end it and say so.
    end_child();
    finish_threads();
    return std::unexpected(RunError::cannot_watch(program, e.what()));
  }

  const auto start = Clock::now();
  std::optional<process::ExitStatus> status;
  // Waits up to `wait` for the exit; false when the wait itself failed (the child is then ended).
  std::optional<RunError> wait_failure;
  auto wait_exit = [&](std::chrono::milliseconds wait) {
    auto st = child.wait_for(wait);
    if (!st) {
      wait_failure = RunError::cannot_wait(platform::system_text(st.error()));
      end_child();
      finish_threads();
      return false;
    }
    status = *st;
    return true;
  };
  for (;;) {
    if (!status && !wait_exit(std::chrono::milliseconds(0))) return std::unexpected(std::move(*wait_failure));
    if (status && (o.after_exit != AfterExit::WithinTimeLimit || (out.done.load() && err.done.load()))) break;
    // A program that has ended is collected even when a cancel came meanwhile.
    if (is_cancelled(o.cancel) || process_ending()) {
      result.ending = RunResult::Ending::Cancelled;
      break;
    }
    if (Clock::now() - start > o.time_limit) {
      result.ending = RunResult::Ending::TimedOut;
      break;
    }
    if (status) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      // The poll interval is spent waiting for the exit, so that a quick program is seen at once.
      if (!wait_exit(o.poll)) return std::unexpected(std::move(*wait_failure));
    }
  }
  if (result.ending != RunResult::Ending::Exited) {
    end_child();
    finish_threads();
    return result;
  }
  result.status = status;
  slot.release();
  bool late_out = false;
  bool late_err = false;
  switch (o.after_exit) {
    case AfterExit::WithinTimeLimit:
      break;
    case AfterExit::ToTheEnd:
      for (std::thread* t : {&out.thread, &err.thread}) t->join();
      break;
    case AfterExit::Grace:
      // One stream after the other, each within its own grace.
      late_out = !done_by(out, Clock::now() + o.grace);
      late_err = !done_by(err, Clock::now() + o.grace);
      break;
  }
  finish_threads();
  // A stream still open after its grace is held by a process the program left behind: what it
  // gave so far is not the program's whole output.
  if (late_out) out.kept.clear();
  if (late_err) err.kept.clear();
  result.out = std::move(out.kept);
  result.err = std::move(err.kept);
  result.out_over_cap = out.over;
  return result;
}

void end_runs_for_exit(std::chrono::milliseconds limit) {
  Runs& r = runs();
  std::unique_lock lock(r.mutex);
  r.ending.store(true, std::memory_order_release);
  r.idle.wait_for(lock, limit, [&] { return r.running == 0; });
}

}  // namespace carrivo::runner
