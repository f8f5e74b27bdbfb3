// The error of loading and saving the local state (also carried by the upload and the apply).
#pragma once

#include <string>
#include <variant>

#include <fmt/format.h>

#include "core/error/message.hpp"
#include "platform/io_error.hpp"

namespace carrivo::state {

class StateError {
 public:
  enum class Kind { Io, PathNotUtf8, Other };

  static StateError io(platform::IoError e) {
    StateError c(Kind::Io, {});
    c.io_ = std::move(e);
    return c;
  }
  // A path the state file would hold is not UTF-8: it could not be written as JSON text.
  static StateError path_not_utf8() { return StateError(Kind::PathNotUtf8, {}); }
  static StateError other(std::string text) { return StateError(Kind::Other, std::move(text)); }

  Kind kind() const { return kind_; }
  // The I/O error of `Io` (its cause); null for the other variants.
  const platform::IoError* cause() const { return kind_ == Kind::Io ? &io_ : nullptr; }
  std::string message() const {
    switch (kind_) {
      case Kind::Io:
        return "io error: " + io_.message;
      case Kind::PathNotUtf8:
        return "path contains invalid UTF-8 characters";
      case Kind::Other:
        break;
    }
    return text_;
  }

 private:
  StateError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
  platform::IoError io_;
};

}  // namespace carrivo::state
