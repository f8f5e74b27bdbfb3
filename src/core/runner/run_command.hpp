// Runs one external program (the VS Code command line) in a fresh working folder of its own, with
// no input, a time-out and a cancel flag, and collects what it writes as text. A program that
// overruns or is cancelled is ended together with every process it started.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel/cancel.hpp"
#include "core/runner/run_error.hpp"
#include "platform/fs.hpp"

namespace carrivo::runner {

// At most this many bytes are kept of each output stream.
inline constexpr std::size_t kOutputLimit = 1048576;

// The result of a run that ended by itself. (The standard streams are named stdout and stderr
// in C, which are macros: hence the suffix.)
struct CommandOutput {
  std::string stdout_text;  // UTF-8, each ill-formed sequence replaced by U+FFFD
  std::string stderr_text;
  bool success = false;  // the exit code was 0
};

// Errors: CannotPrepare, CannotStart, CannotWatch, CannotWait, Interrupted (the flag was set or
// the process is ending) and TimedOut. A non-zero exit code is not an error.
std::expected<CommandOutput, RunError> run_command(std::string_view program, const std::vector<std::string>& args,
                                                   std::chrono::nanoseconds timeout, const CancelView& cancel);

// The folder that holds the working folders: "pending" in the configuration folder.
platform::fs::Path pending_folder();

// Removes the "ext-cwd*" entries of `pending` other than `keep`, except those whose embedded
// process id is another process that still runs. Failures are ignored.
void sweep_working_folders(const platform::fs::Path& pending, const platform::fs::Path& keep);

}  // namespace carrivo::runner
