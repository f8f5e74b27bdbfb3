#include "core/git/runner.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/git/output_text.hpp"
#include "core/runner/runner.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace carrivo::git {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(5);

struct Outcome {
  runner::RunResult run;
  int code = 0;
};

// Inspection and capture runs leave git in the program's own process group and console, so on a
// time-out or cancel only git itself is ended; the time limit also covers the output of whatever
// git left behind.
std::expected<Outcome, runner::RunError> run_git(GitCommand command, std::uint64_t limit_seconds,
                                                 const CancelView& cancel, runner::StreamCap out,
                                                 runner::StreamCap err) {
  runner::RunOptions o;
  o.argv = std::move(command.argv);
  o.search_path = command.search_path;
  o.env = std::move(command.env);
  o.folder = std::move(command.working_dir);
  o.out = out;
  o.err = err;
  o.after_exit = runner::AfterExit::WithinTimeLimit;
  o.time_limit = std::chrono::seconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(limit_seconds, 100ull * 365 * 24 * 3600)));
  o.poll = kPoll;
  o.cancel = cancel;
  auto ran = runner::run(o);
  if (!ran) return std::unexpected(std::move(ran.error()));
  Outcome result{std::move(*ran), 0};
  if (const auto& s = result.run.status) result.code = s->code ? static_cast<std::int32_t>(*s->code) : 128 + s->signal;
  return result;
}

}  // namespace

std::expected<std::string, GitError> run_git_short(GitCommand command) {
  auto o = run_git(std::move(command), kShortLimitSeconds, nullptr, {}, {});
  if (!o) return std::unexpected(GitError::from_run(std::move(o.error())));
  // Without a cancel flag of its own, only the process's interrupt cancels a short run.
  if (o->run.ending != runner::RunResult::Ending::Exited) return std::unexpected(GitError::timed_out());
  if (o->code == 0) return std::string(text::trim_unicode_space(text::to_valid_utf8(o->run.out)));
  if (text::to_valid_utf8(o->run.err).find("dubious ownership") != std::string::npos) {
    return std::unexpected(GitError::dubious_ownership());
  }
  return std::unexpected(GitError::exited(o->code));
}

std::expected<GitOutput, RepoError> run_git_capture(GitCommand command, std::uint64_t time_limit_seconds,
                                                    std::uint64_t output_limit, const CancelView& cancel) {
  auto o = run_git(std::move(command), time_limit_seconds, cancel,
                   {output_limit, runner::StreamCap::Over::DropBlock}, {kKeptStderrBytes, runner::StreamCap::Over::Cut});
  if (!o) return std::unexpected(RepoError::git(GitError::from_run(std::move(o.error())).message()));
  switch (o->run.ending) {
    case runner::RunResult::Ending::TimedOut:
      return std::unexpected(RepoError::git("git timed out"));
    case runner::RunResult::Ending::Cancelled:
      return std::unexpected(RepoError::cancelled());
    case runner::RunResult::Ending::Exited:
      break;
  }
  if (o->code == 0) {
    if (o->run.out_over_cap) return std::unexpected(RepoError::output_too_large());
    return GitOutput{std::move(o->run.out), std::move(o->run.err)};
  }
  const std::string err = text::to_valid_utf8(o->run.err);
  if (err.find("dubious ownership") != std::string::npos) return std::unexpected(RepoError::dubious_ownership());
  const std::string line = text::char_prefix(first_line(err).value_or(""), 200);
  return std::unexpected(
      RepoError::git(fmt::format("git exited with {}{}{}", o->code, line.empty() ? "" : ": ", line)));
}

}  // namespace carrivo::git
