// The error of the backup's own work in the pending folder: the lock, the sweeps and the upload's
// lock heartbeat. Its text is the whole message; the I/O or state error below it is its cause.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/error/message.hpp"
#include "core/state/state_error.hpp"
#include "platform/io_error.hpp"

namespace carrivo::backup {

class BackupError {
 public:
  enum class Kind {
    PendingFolder,  // the pending folder cannot be created
    LockInUse,      // another run holds a fresh lock for this code
    LockFile,       // the lock file cannot be created
    LockLost,       // the lock changed hands (or went) while this run worked
    State,          // the local state cannot be read
  };
  using Cause = std::variant<std::monostate, platform::IoError, carrivo::state::StateError>;

  BackupError(Kind kind, std::string text, Cause cause = std::monostate{})
      : kind_(kind), text_(std::move(text)), cause_(std::move(cause)) {}

  Kind kind() const { return kind_; }
  const std::string& message() const { return text_; }
  const Cause& cause() const { return cause_; }

 private:
  Kind kind_;
  std::string text_;
  Cause cause_;
};

}  // namespace carrivo::backup
