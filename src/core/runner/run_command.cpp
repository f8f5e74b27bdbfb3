/*
 * Runs a program in a new working folder below the pending folder and turns the runner's result
 * into text or an error. Each call first makes its own folder, then sweeps those of earlier runs,
 * and leaves its own behind for a later sweep. Folder names carry the process id, which is how the
 * sweep spares the folder of another process that still runs.
 */
#include "core/runner/run_command.hpp"

#include <charconv>

#include <fmt/format.h>

#include "core/runner/runner.hpp"
#include "core/state/pending.hpp"
#include "core/text/utf8.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace carrivo::runner {

namespace fs = platform::fs;
namespace process = platform::process;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr auto kCollectWait = std::chrono::seconds(2);

std::string working_folder_name() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // The id tells processes apart and the nanoseconds tell the runs of one process apart; a clock
  // set before 1970 gives 0 instead of a minus sign.
  return fmt::format("{}{}-{}", state::kRunnerFolderPidPrefix, platform::current_pid(), nanos < 0 ? 0 : nanos);
}

// The process id in "ext-cwd-<pid>-...", when the name has one.
std::optional<std::uint32_t> embedded_pid(std::string_view name) {
  constexpr std::string_view kPrefix = state::kRunnerFolderPidPrefix;
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  std::uint32_t pid = 0;
  // Reading stops at the first character that is not a digit, so "12-345" gives 12. No digits, or
  // a number beyond 32 bits, gives no id.
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end == name.data()) return std::nullopt;
  return pid;
}

}  // namespace

fs::Path pending_folder() { return state::pending_folder(); }

void sweep_working_folders(const fs::Path& pending, const fs::Path& keep) {
  auto entries = fs::list_dir(pending);
  if (!entries) return;
  const std::uint32_t self = platform::current_pid();
  for (const auto& entry : *entries) {
    const std::string name = text::to_valid_utf8(entry.name);
    if (!name.starts_with(state::kRunnerFolderPrefix)) continue;
    // Built from the raw name, as the cleaned one may no longer match the entry on disk.
    const fs::Path path = pending / fs::path_from_utf8(entry.name);
    if (path == keep) continue;
    // A folder of another run that is still going may be the current folder of its program;
    // Windows refuses to remove it, and this system would not, so it is left to its owner.
    if (auto pid = embedded_pid(name); pid && *pid != self && process::is_process_running(*pid)) continue;
    (void)fs::remove_all(path);
  }
}

std::expected<CommandOutput, RunError> run_command(std::string_view program, const std::vector<std::string>& args,
                                                   std::chrono::nanoseconds timeout, const CancelView& cancel) {
  const fs::Path pending = pending_folder();
  const fs::Path folder = pending / working_folder_name();
  if (auto made = fs::create_dirs(folder); !made) {
    return std::unexpected(RunError::cannot_prepare(platform::system_text(made.error())));
  }
  // Comes after the folder is made and names it as `keep`: the folder carries this process's own
  // id, which the sweep does not spare.
  sweep_working_folders(pending, folder);

  RunOptions options;
  options.argv.emplace_back(program);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.folder = folder;
  options.out = {kOutputLimit, StreamCap::Over::Close};
  options.err = {kOutputLimit, StreamCap::Over::Close};
  // A process the program left running may hold a pipe: that stream is given up after this.
  options.after_exit = AfterExit::Grace;
  options.grace = kCollectWait;
  options.time_limit = timeout;
  options.poll = kPollInterval;
  options.cancel = cancel;
  options.whole_tree = true;
  auto ran = run(options);
  if (!ran) return std::unexpected(std::move(ran.error()));
  // A cancelled or timed-out run drops what was collected; only a program that exited goes on to
  // the result.
  switch (ran->ending) {
    case RunResult::Ending::Cancelled:
      return std::unexpected(RunError::interrupted());
    case RunResult::Ending::TimedOut:
      return std::unexpected(RunError::timed_out(timeout));
    case RunResult::Ending::Exited:
      break;
  }
  CommandOutput result;
  result.stdout_text = text::to_valid_utf8(ran->out);
  result.stderr_text = text::to_valid_utf8(ran->err);
  // A run without an exit status counts as not successful.
  result.success = ran->status && ran->status->success();
  return result;
}

}  // namespace carrivo::runner
