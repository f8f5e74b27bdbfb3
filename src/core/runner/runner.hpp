// The one runner of external programs (git, the VS Code command line): starts a program with an
// argument list, feeds it optional input, reads both output streams on threads of their own within
// their caps, polls it until it ends, is cancelled or overruns its time limit, and in the last two
// cases ends it (with every process it started, when asked to) before it returns. The process's
// interrupt (Ctrl-C before the process ends) cancels every run.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel/cancel.hpp"
#include "core/runner/run_error.hpp"
#include "platform/process.hpp"

namespace carrivo::runner {

// What one output stream keeps.
struct StreamCap {
  enum class Over {
    Cut,        // keep the first `bytes`, read and drop the rest, so the program never stalls
    DropBlock,  // a read block that would pass `bytes` is dropped (and noted); reading goes on
    Close,      // stop at `bytes` and close the pipe: a program writing more sees it closed
  };
  std::uint64_t bytes = std::numeric_limits<std::uint64_t>::max();
  Over over = Over::Cut;
};

// How long the output is waited for once the program has ended: a process it started may still
// hold the pipes.
enum class AfterExit {
  WithinTimeLimit,  // until both streams end; the time limit still stands (then a time-out)
  ToTheEnd,         // until both streams end, however long that takes
  Grace,            // at most `RunOptions::grace` per stream; a stream not ended by then is empty
};

struct RunOptions {
  // argv[0] is the program: a path, or a bare name looked up on PATH when `search_path` is set.
  std::vector<std::string> argv;
  bool search_path = false;
  // Changes to the inherited environment, in order: a value sets the variable, nothing removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // The folder the program starts in; this process's current folder when absent.
  std::optional<std::filesystem::path> folder;
  // Bytes written to its standard input (on a thread of their own, then closed); without them the
  // input is the null device. They must outlive the run.
  std::optional<std::string_view> input;
  StreamCap out;
  StreamCap err;
  AfterExit after_exit = AfterExit::WithinTimeLimit;
  std::chrono::milliseconds grace{0};
  // The run may last this long; a run still going after it is ended.
  std::chrono::nanoseconds time_limit = std::chrono::nanoseconds::max();
  // Time spent waiting for the program's exit between two looks at the cancel flag and the clock.
  std::chrono::milliseconds poll{50};
  CancelView cancel;
  // End everything the program started along with it (a process group here, a job object on
  // Windows); otherwise only the program itself is ended.
  bool whole_tree = false;
};

struct RunResult {
  enum class Ending { Exited, Cancelled, TimedOut };
  Ending ending = Ending::Exited;
  // The program's end as seen by the poll, or by the wait after it was ended.
  std::optional<platform::process::ExitStatus> status;
  std::string out;  // raw bytes within the cap
  std::string err;
  bool out_over_cap = false;  // DropBlock: a block was dropped
};

// Only a run that cannot be started or watched is an error (CannotStart, CannotWatch, CannotWait;
// the program is ended in the last two); a non-zero exit, a cancel and a time-out are results.
std::expected<RunResult, RunError> run(const RunOptions& options);

// The process is about to end (its interrupt): every run ends its program (its whole tree when it
// has one) at its next poll and no new run starts. Returns once no run has a program running, or
// after `limit`. Called from the interrupt thread.
void end_runs_for_exit(std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace carrivo::runner
