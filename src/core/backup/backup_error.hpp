// The error of the backup's own work: the lock and the sweeps of the pending folder, the encrypted
// pending file (its packing, size limit and check after the upload) and the upload's lock heartbeat.
// Its text is the whole message and the component error below it is its cause, except where it
// only passes a stream or I/O error on: then that error's text is shown and its causes follow.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/error/message.hpp"
#include "core/pack/pack_error.hpp"
#include "core/state/state_error.hpp"
#include "core/stream/stream_error.hpp"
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
    PendingBlob,    // the pending backup file cannot be created, written or read back
    Pack,           // packing the items failed
    Manifest,       // the manifest cannot be built
    TooLarge,       // the encrypted backup is over the size limit
    Verify,         // the stored backup does not end with what was uploaded, or cannot be read to check
  };
  // The component error that caused this one.
  using Source = std::variant<std::monostate, platform::IoError, carrivo::state::StateError, pack::PackError,
                              stream::StreamError>;
  using Cause = std::variant<std::monostate, const platform::IoError*, const carrivo::state::StateError*,
                             const pack::PackError*, const stream::StreamError*>;

  BackupError(Kind kind, std::string text, Source source = std::monostate{})
      : kind_(kind), text_(std::move(text)), source_(std::move(source)) {}
  // An error of `kind` that shows `error` as it is.
  static BackupError passing_on(Kind kind, stream::StreamError error) {
    BackupError e(kind, error.message(), std::move(error));
    e.passed_on_ = true;
    return e;
  }
  static BackupError passing_on(Kind kind, platform::IoError error) {
    BackupError e(kind, error.message, std::move(error));
    e.passed_on_ = true;
    return e;
  }

  Kind kind() const { return kind_; }
  const std::string& message() const { return text_; }
  const Source& source() const { return source_; }
  Cause cause() const {
    if (passed_on_) {
      if (const auto* s = std::get_if<stream::StreamError>(&source_)) return s->cause();
      return std::monostate{};
    }
    return std::visit(
        [](const auto& s) -> Cause {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(s)>, std::monostate>) {
            return std::monostate{};
          } else {
            return &s;
          }
        },
        source_);
  }

 private:
  Kind kind_;
  std::string text_;
  Source source_;
  bool passed_on_ = false;
};

}  // namespace carrivo::backup
