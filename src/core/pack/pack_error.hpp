// The error of packing folders and file lists and of the archive writer.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/error/message.hpp"
#include "platform/io_error.hpp"

namespace carrivo::pack {

class PackError {
 public:
  enum class Kind { Io, Json, Cancelled, NotADirectory };

  static PackError io(platform::IoError e) { return PackError(Kind::Io, {}, std::move(e)); }
  // `json_error`: the JSON error's text.
  static PackError json(std::string json_error) { return PackError(Kind::Json, std::move(json_error), {}); }
  static PackError cancelled() { return PackError(Kind::Cancelled, {}, {}); }
  // `path`: the path as displayed.
  static PackError not_a_directory(std::string path) {
    return PackError(Kind::NotADirectory, std::move(path), {});
  }

  Kind kind() const { return kind_; }
  // The cause of Io; null for the others.
  const platform::IoError* cause() const { return io_ ? &*io_ : nullptr; }
  // Json: the JSON error's text; NotADirectory: the path; empty otherwise.
  const std::string& text() const { return text_; }

  std::string message() const {
    switch (kind_) {
      case Kind::Io:
        return fmt::format("io error: {}", io_->message);
      case Kind::Json:
        return fmt::format("manifest json error: {}", text_);
      case Kind::Cancelled:
        return "cancelled";
      case Kind::NotADirectory:
        return fmt::format("not a directory: {}", text_);
    }
    return {};
  }

 private:
  PackError(Kind kind, std::string text, std::optional<platform::IoError> io)
      : kind_(kind), text_(std::move(text)), io_(std::move(io)) {}

  Kind kind_;
  std::string text_;
  std::optional<platform::IoError> io_;
};

}  // namespace carrivo::pack
