// The error of one git run by the short or the long runner: git could not be started or watched,
// overran its time, refused the repository or exited with a failure. Its texts are shown in
// warnings, step lines and outcomes, so they are fixed.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/error/message.hpp"
#include "core/runner/run_error.hpp"

namespace carrivo::git {

class GitError {
 public:
  enum class Kind {
    CannotRun,         // git did not start
    Failed,            // the run went wrong before git's end was seen
    TimedOut,          // git overran its time limit
    DubiousOwnership,  // git refused the repository for its owner
    Exited,            // git ended with a non-zero code
  };

  // A runner error becomes CannotRun when git did not start and Failed otherwise.
  static GitError from_run(runner::RunError e) {
    const Kind kind = e.kind() == runner::RunError::Kind::CannotStart ? Kind::CannotRun : Kind::Failed;
    return GitError(kind, std::move(e));
  }
  static GitError cannot_run(runner::RunError e) { return GitError(Kind::CannotRun, std::move(e)); }
  static GitError timed_out() { return GitError(Kind::TimedOut, std::nullopt); }
  static GitError dubious_ownership() { return GitError(Kind::DubiousOwnership, std::nullopt); }
  static GitError exited(int code) {
    GitError e(Kind::Exited, std::nullopt);
    e.code_ = code;
    return e;
  }

  Kind kind() const { return kind_; }
  // The runner's error behind CannotRun and Failed, for the error chain of a command.
  const runner::RunError* cause() const { return run_ ? &*run_ : nullptr; }

  std::string message() const {
    switch (kind_) {
      case Kind::CannotRun:
        return fmt::format("cannot run git: {}", run_->detail());
      case Kind::Failed:
        return fmt::format("git failed: {}", run_->detail());
      case Kind::TimedOut:
        return "git timed out";
      case Kind::DubiousOwnership:
        return "dubious ownership";
      case Kind::Exited:
        return fmt::format("git exited with {}", code_);
    }
    return {};
  }

 private:
  GitError(Kind kind, std::optional<runner::RunError> run) : kind_(kind), run_(std::move(run)) {}

  Kind kind_;
  std::optional<runner::RunError> run_;
  int code_ = 0;
};

}  // namespace carrivo::git
