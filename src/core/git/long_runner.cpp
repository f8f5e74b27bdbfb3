#include "core/git/long_runner.hpp"

#include <fmt/format.h>

#include "core/git/output_text.hpp"
#include "core/runner/runner.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace carrivo::git {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(15);

std::string escape_control_chars(std::string_view joined) {
  std::string out;
  std::size_t chars = 0;
  text::for_each_char(joined, [&](char32_t c, std::string_view bytes) {
    // The limit counts the characters written, so an escape that starts just before it may take
    // the text a few characters past 300.
    if (chars >= 300) return;
    if (text::is_control_char(c)) {
      const std::string escaped = fmt::format("\\u{{{:X}}}", static_cast<std::uint32_t>(c));
      out += escaped;
      chars += escaped.size();
    } else {
      out.append(bytes);
      ++chars;
    }
  });
  return out;
}

}  // namespace

std::expected<GitRunResult, GitError> run_git_long(GitCommand command, std::optional<std::string_view> input,
                                                   std::chrono::nanoseconds limit, const CancelView& cancel) {
  runner::RunOptions o;
  o.argv = std::move(command.argv);
  o.search_path = command.search_path;
  o.env = std::move(command.env);
  o.folder = std::move(command.working_dir);
  o.input = input;
  o.err = {kLongRunStderrLimit, runner::StreamCap::Over::Cut};
  o.after_exit = runner::AfterExit::ToTheEnd;
  o.time_limit = limit;
  o.poll = kPollInterval;
  o.cancel = cancel;
  // Its own group (a job object on Windows), so that helpers git started (ssh, remote helpers)
  // end with it and a Ctrl-C in the console reaches it only through the cancel flag.
  o.whole_tree = true;
  auto ran = runner::run(o);
  if (!ran) {
    if (ran.error().kind() != runner::RunError::Kind::CannotWait)
      return std::unexpected(GitError::cannot_run(std::move(ran.error())));
    // The child's state could not be asked (it has been ended): no status to report.
    return GitRunResult{};
  }
  GitRunResult result;
  if (ran->status) result.status = ran->status->code;
  result.cancelled = ran->ending == runner::RunResult::Ending::Cancelled;
  result.timed_out = ran->ending == runner::RunResult::Ending::TimedOut;
  result.stdout_bytes = std::move(ran->out);
  result.stderr_text = text::to_valid_utf8(ran->err);
  return result;
}

std::vector<std::string_view> strip_hint_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view line : split_lines(text)) {
    line = text::trim_unicode_space(line);
    if (!line.empty() && !line.starts_with("hint:")) lines.push_back(line);
  }
  return lines;
}

std::string git_step_error_text(const GitRunResult& result) {
  if (result.cancelled) return "cancelled";
  if (result.timed_out) return "timed out";
  const auto lines = strip_hint_lines(result.stderr_text);
  std::string joined;
  for (std::size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); ++i) {
    if (!joined.empty()) joined += " / ";
    joined += lines[i];
  }
  std::string text = escape_control_chars(joined);
  if (!text.empty()) return text;
  if (result.status) return fmt::format("git exited with {}", *result.status);
  return "git was stopped by a signal";
}

}  // namespace carrivo::git
