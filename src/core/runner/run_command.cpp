#include "core/runner/run_command.hpp"

#include <charconv>
#include <thread>

#include <fmt/format.h>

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
  return fmt::format("{}{}-{}", state::kRunnerFolderPidPrefix, platform::current_pid(), nanos < 0 ? 0 : nanos);
}

// The process id in "ext-cwd-<pid>-...", when the name has one.
std::optional<std::uint32_t> embedded_pid(std::string_view name) {
  constexpr std::string_view kPrefix = state::kRunnerFolderPidPrefix;
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end == name.data()) return std::nullopt;
  return pid;
}

// Reads one pipe to its end or to the output limit on a thread of its own. The thread closes the
// pipe before it hands the bytes over, so a program that writes more sees its pipe closed; a
// runner that stopped listening simply never takes them. Never joined: a grandchild that keeps
// the pipe open keeps only this thread waiting.
std::optional<std::future<std::string>> start_reader(process::PipeReader pipe) {
  if (!pipe.valid()) return std::nullopt;
  std::promise<std::string> promise;
  std::future<std::string> future = promise.get_future();
  try {
    std::thread([pipe = std::move(pipe), promise = std::move(promise)]() mutable {
      std::string bytes;
      std::uint8_t buf[65536];
      while (bytes.size() < kOutputLimit) {
        const std::size_t want = std::min(sizeof buf, kOutputLimit - bytes.size());
        auto n = pipe.read(std::span<std::uint8_t>(buf, want));
        if (!n || *n == 0) break;
        bytes.append(reinterpret_cast<const char*>(buf), *n);
      }
      pipe.close();
      promise.set_value(std::move(bytes));
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the stream counts as not captured (its text is empty) rather than failing a
    // run whose exit code still tells the caller what it needs.
    return std::nullopt;
  }
  return future;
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
    const fs::Path path = pending / fs::path_from_utf8(entry.name);
    if (path == keep) continue;
    // A folder of another run that is still going may be the current folder of its program;
    // Windows refuses to remove it, and this system would not, so it is left to its owner.
    if (auto pid = embedded_pid(name); pid && *pid != self && process::is_process_running(*pid)) continue;
    (void)fs::remove_all(path);
  }
}

std::string collect_pipe_text(std::optional<std::future<std::string>>& channel) {
  if (!channel || !channel->valid()) return {};
  if (channel->wait_for(kCollectWait) != std::future_status::ready) return {};
  try {
    return text::to_valid_utf8(channel->get());
  } catch (const std::future_error&) {
    return {};
  }
}

std::expected<CommandOutput, std::string> run_command(std::string_view program,
                                                      const std::vector<std::string>& args,
                                                      std::chrono::nanoseconds timeout,
                                                      const CancelCheck& cancel) {
  const fs::Path pending = pending_folder();
  const fs::Path folder = pending / working_folder_name();
  if (auto made = fs::create_dirs(folder); !made) {
    return std::unexpected(fmt::format("cannot create the working folder: {}", platform::system_text(made.error())));
  }
  sweep_working_folders(pending, folder);

  process::SpawnOptions options;
  options.argv.emplace_back(program);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.working_dir = folder;
  options.stdin_mode = process::Stdio::Null;
  options.stdout_mode = process::Stdio::Pipe;
  options.stderr_mode = process::Stdio::Pipe;
  options.tree = true;
  auto spawned = process::Child::spawn(options);
  if (!spawned) {
    return std::unexpected(fmt::format("cannot run {}: {}", program, platform::system_text(spawned.error())));
  }
  process::Child& child = *spawned;

  auto out_channel = start_reader(child.take_stdout());
  auto err_channel = start_reader(child.take_stderr());
  const auto start = std::chrono::steady_clock::now();

  for (;;) {
    auto status = child.wait_for(std::chrono::milliseconds(0));
    if (!status) {
      process::end_process_tree(child);
      return std::unexpected(fmt::format("cannot wait for the command: {}", platform::system_text(status.error())));
    }
    if (*status) {
      CommandOutput result;
      result.stdout_text = collect_pipe_text(out_channel);
      result.stderr_text = collect_pipe_text(err_channel);
      result.success = (*status)->success();
      return result;
    }
    if (cancel && cancel()) {
      process::end_process_tree(child);
      return std::unexpected(std::string("interrupted"));
    }
    if (std::chrono::steady_clock::now() - start >= timeout) {
      process::end_process_tree(child);
      return std::unexpected(fmt::format(
          "timed out after {} s", std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace carrivo::runner
