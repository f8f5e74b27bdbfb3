// The error of the repository side: git runs of the inspection and capture, and the capture's own
// file work. Its texts are shown in the review list, so they are fixed.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/error/message.hpp"
#include "core/pack/pack_error.hpp"
#include "platform/io_error.hpp"

namespace carrivo::git {

class RepoError {
 public:
  enum class Kind { Git, Io, Json, Pack, DubiousOwnership, OutputTooLarge, Cancelled, NotARepository };

  static RepoError git(std::string text) { return RepoError(Kind::Git, std::move(text)); }
  static RepoError io(platform::IoError e) {
    RepoError r(Kind::Io, {});
    r.io_ = std::move(e);
    return r;
  }
  // `text`: the JSON reader's or writer's own message.
  static RepoError json(std::string text) { return RepoError(Kind::Json, std::move(text)); }
  static RepoError pack(pack::PackError e) {
    RepoError r(Kind::Pack, {});
    r.pack_ = std::move(e);
    return r;
  }
  static RepoError dubious_ownership() { return RepoError(Kind::DubiousOwnership, {}); }
  static RepoError output_too_large() { return RepoError(Kind::OutputTooLarge, {}); }
  static RepoError cancelled() { return RepoError(Kind::Cancelled, {}); }
  // A folder holding ".git" that git does not take as the top of a repository.
  static RepoError not_a_repository() { return RepoError(Kind::NotARepository, {}); }

  Kind kind() const { return kind_; }
  // Git: git's message ("git exited with 128: fatal: ..."); Json: the JSON text; empty otherwise.
  const std::string& text() const { return text_; }
  const platform::IoError* io_error() const { return io_ ? &*io_ : nullptr; }
  const pack::PackError* pack_error() const { return pack_ ? &*pack_ : nullptr; }
  // The inner error, for the error chain of a command.
  const platform::IoError* cause() const { return io_error(); }

  std::string message() const {
    switch (kind_) {
      case Kind::Git:
        return fmt::format("git: {}", text_);
      case Kind::Io:
        return fmt::format("io error: {}", io_->message);
      case Kind::Json:
        return fmt::format("json error: {}", text_);
      case Kind::Pack:
        return fmt::format("pack error: {}", pack_->message());
      case Kind::DubiousOwnership:
        return "git refuses this repository (dubious ownership)";
      case Kind::OutputTooLarge:
        return "git output is too large";
      case Kind::Cancelled:
        return "cancelled";
      case Kind::NotARepository:
        return ".git here is not a valid repository: treated as a plain folder";
    }
    return {};
  }

 private:
  RepoError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<platform::IoError> io_;
  std::optional<pack::PackError> pack_;
};

}  // namespace carrivo::git
