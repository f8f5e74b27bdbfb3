// The error of a run of an external program: it could not be prepared, started or watched, or it
// was ended before it finished. The texts are those the extension notes and reports show; git
// callers take the system's text (`detail()`) into texts of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/error/message.hpp"

namespace carrivo::runner {

class RunError {
 public:
  enum class Kind {
    CannotPrepare,  // the working folder could not be made
    CannotStart,    // the program did not start
    CannotWatch,    // a thread to read or feed it could not be started; the program was ended
    CannotWait,     // its state could not be asked; the program was ended
    Interrupted,    // the cancel flag or the process's interrupt ended it
    TimedOut,       // it overran its time limit and was ended
  };

  static RunError cannot_prepare(std::string detail) { return RunError(Kind::CannotPrepare, {}, std::move(detail)); }
  static RunError cannot_start(std::string program, std::string detail) {
    return RunError(Kind::CannotStart, std::move(program), std::move(detail));
  }
  static RunError cannot_watch(std::string program, std::string detail) {
    return RunError(Kind::CannotWatch, std::move(program), std::move(detail));
  }
  static RunError cannot_wait(std::string detail) { return RunError(Kind::CannotWait, {}, std::move(detail)); }
  static RunError interrupted() { return RunError(Kind::Interrupted, {}, {}); }
  static RunError timed_out(std::chrono::nanoseconds limit) {
    RunError e(Kind::TimedOut, {}, {});
    e.seconds_ = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return e;
  }

  Kind kind() const { return kind_; }
  // The system's own text of the failure (empty for Interrupted and TimedOut).
  const std::string& detail() const { return detail_; }

  std::string message() const {
    switch (kind_) {
      case Kind::CannotPrepare:
        return fmt::format("cannot create the working folder: {}", detail_);
      case Kind::CannotStart:
      case Kind::CannotWatch:
        return fmt::format("cannot run {}: {}", program_, detail_);
      case Kind::CannotWait:
        return fmt::format("cannot wait for the command: {}", detail_);
      case Kind::Interrupted:
        return "interrupted";
      case Kind::TimedOut:
        // Whole seconds: a limit of 1.5 s shows as 1.
        return fmt::format("timed out after {} s", seconds_);
    }
    return {};
  }

  friend bool operator==(const RunError&, const RunError&) = default;

 private:
  RunError(Kind kind, std::string program, std::string detail)
      : kind_(kind), program_(std::move(program)), detail_(std::move(detail)) {}

  Kind kind_;
  std::string program_;
  std::string detail_;
  std::int64_t seconds_ = 0;
};

}  // namespace carrivo::runner
