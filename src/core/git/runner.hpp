// The two runners of inspection and capture git commands: a short one for quick queries (20 s,
// errors as GitError) and a capture one with the caller's time and output limits and a cancel flag.
// On a time-out or cancel only the git process is ended; the output readers stop by themselves
// shortly after, even when a process git started still holds the pipes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "core/cancel/cancel.hpp"
#include "core/git/command.hpp"
#include "core/git/git_error.hpp"
#include "core/git/repo_error.hpp"

namespace carrivo::git {

// What a successful capture run wrote.
struct GitOutput {
  std::string std_out;  // bytes, never more than the caller's limit
  std::string std_err;  // the first 65536 bytes
};

inline constexpr std::uint64_t kShortLimitSeconds = 20;
inline constexpr std::size_t kKeptStderrBytes = 65536;

// Standard output decoded (U+FFFD for invalid UTF-8) and trimmed, or the error: "cannot run
// git: {}", "git failed: {}", "git timed out", "dubious ownership" or "git exited with {}".
std::expected<std::string, GitError> run_git_short(GitCommand command);

// Git errors carry "cannot run git: {}", "git failed: {}", "git timed out" or
// "git exited with {}[: first standard-error line, at most 200 characters]".
std::expected<GitOutput, RepoError> run_git_capture(GitCommand command, std::uint64_t time_limit_seconds,
                                                    std::uint64_t output_limit, const CancelView& cancel);

}  // namespace carrivo::git
