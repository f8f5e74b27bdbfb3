// The runner of the long git steps of a repository rebuild (clone, bundle fetch, checkout, writing
// refs and objects from standard input): optional input, unbounded standard output, a caller-given
// time limit and a shared cancel flag, and on time-out or cancel an end of the whole process group,
// so that helpers git started (ssh, remote helpers) end with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel/cancel.hpp"
#include "core/git/command.hpp"
#include "core/git/git_error.hpp"

namespace carrivo::git {

// Standard error kept per run; the rest is read and dropped.
inline constexpr std::size_t kLongRunStderrLimit = 262144;

struct GitRunResult {
  std::string stdout_bytes;    // everything git wrote to standard output (raw bytes)
  std::string stderr_text;     // the first 262144 bytes of standard error, as valid UTF-8
  std::optional<int> status;   // the exit code when the child's end was seen
  bool cancelled = false;      // ended because the cancel flag was set
  bool timed_out = false;      // ended because the time limit passed
};

// Starts the prepared command in a new process group. Only a failed start is an error
// ("cannot run git: {}"); a non-zero exit, a time-out or a cancel is reported in the result.
std::expected<GitRunResult, GitError> run_git_long(GitCommand command, std::optional<std::string_view> input,
                                                   std::chrono::nanoseconds limit, const CancelView& cancel);

// One line for step reports: "cancelled", "timed out", the last three non-hint lines of standard
// error (controls escaped, about 300 characters), or the exit code.
std::string git_step_error_text(const GitRunResult& result);

// The lines of the text, trimmed, without empty lines and lines beginning with "hint:".
std::vector<std::string_view> strip_hint_lines(std::string_view text);

}  // namespace carrivo::git
