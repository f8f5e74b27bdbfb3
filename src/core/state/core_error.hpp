// The error of loading and saving the local state (also carried by the upload and the apply).
#pragma once

#include <string>
#include <variant>

#include <fmt/format.h>

#include "platform/io_error.hpp"

namespace carrivo::state {

class CoreError {
 public:
  enum class Kind { NotImplemented, Io, Other };

  static CoreError not_implemented(std::string what) {
    return CoreError(Kind::NotImplemented, std::move(what));
  }
  static CoreError io(platform::IoError e) {
    CoreError c(Kind::Io, {});
    c.io_ = std::move(e);
    return c;
  }
  static CoreError other(std::string text) { return CoreError(Kind::Other, std::move(text)); }

  Kind kind() const { return kind_; }
  // The I/O error of `Io` (its cause); null for the other variants.
  const platform::IoError* io_error() const { return kind_ == Kind::Io ? &io_ : nullptr; }
  std::string message() const {
    switch (kind_) {
      case Kind::NotImplemented:
        return "not implemented: " + text_;
      case Kind::Io:
        return "io error: " + io_.message;
      case Kind::Other:
        break;
    }
    return text_;
  }
  // "NotImplemented(..)", "Io(..)", "Other(..)".
  std::string debug() const {
    switch (kind_) {
      case Kind::NotImplemented:
        return "NotImplemented(\"" + text_ + "\")";
      case Kind::Io:
        return "Io(\"" + io_.message + "\")";
      case Kind::Other:
        break;
    }
    return "Other(\"" + text_ + "\")";
  }

 private:
  CoreError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
  platform::IoError io_;
};

}  // namespace carrivo::state

template <>
struct fmt::formatter<carrivo::state::CoreError> : fmt::formatter<std::string_view> {
  auto format(const carrivo::state::CoreError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
