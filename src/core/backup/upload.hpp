// The resumable multipart upload of a backup file: 8 MiB parts under one session, a resume record
// in state.json after every accepted part, and completion with its own repeated calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <variant>

#include "core/backup/lock.hpp"
#include "core/client/server_client.hpp"
#include "core/error/message.hpp"
#include "core/state/state_error.hpp"

namespace carrivo::backup {

using client::ClientError;
using client::CompleteInfo;
using client::PartRef;
using client::ServerClient;
using client::UploadSession;

inline constexpr int COMPLETE_CALLS = 4;

struct UploadOptions {
  // Bytes of the file the server holds so far; never decreasing within one session.
  std::function<void(std::uint64_t)> progress;
  // Keeps the run's lock alive while the parts go out: called before the first part is sent and then
  // at most once an interval. False (the lock is lost) ends the upload with LockLost, the session
  // kept for a resume.
  std::function<bool()> heartbeat;
  std::chrono::steady_clock::duration heartbeat_interval = std::chrono::seconds(60);
  // True for a new backup: a continued session found gone is replaced once by a fresh one.
  bool allow_restart = true;
};

class UploadError {
 public:
  enum class Kind { Client, Io, State, Blob, SessionGone, LockLost };

  static UploadError client(ClientError e) {
    UploadError u(Kind::Client);
    u.client_.emplace(std::move(e));
    return u;
  }
  static UploadError io(platform::IoError e) {
    UploadError u(Kind::Io);
    u.io_ = std::move(e);
    return u;
  }
  static UploadError state(carrivo::state::StateError e) {
    UploadError u(Kind::State);
    u.state_.emplace(std::move(e));
    return u;
  }
  static UploadError blob(std::string text) {
    UploadError u(Kind::Blob);
    u.text_ = std::move(text);
    return u;
  }
  static UploadError session_gone() { return UploadError(Kind::SessionGone); }
  static UploadError lock_lost() { return UploadError(Kind::LockLost); }

  Kind kind() const { return kind_; }
  const ClientError* client_error() const { return client_ ? &*client_ : nullptr; }
  // What the error carries inside: the I/O or the state error. Client shows the client error's own
  // text, so its causes are those of the client error.
  using Cause = std::variant<std::monostate, ClientError::Cause, const platform::IoError*,
                             const carrivo::state::StateError*>;
  Cause cause() const {
    if (client_) return client_->cause();
    if (kind_ == Kind::Io) return &io_;
    if (state_) return &*state_;
    return std::monostate{};
  }
  const std::string& blob_text() const { return text_; }

  std::string message() const {
    switch (kind_) {
      case Kind::Client:
        return client_->message();
      case Kind::Io:
        return "io error: " + io_.message;
      case Kind::State:
        return "state error: " + state_->message();
      case Kind::Blob:
        return "blob problem: " + text_;
      case Kind::SessionGone:
        return "the interrupted upload can no longer be resumed";
      case Kind::LockLost:
        return std::string(kLockTakenOver);
    }
    return {};
  }

 private:
  explicit UploadError(Kind k) : kind_(k) {}
  Kind kind_;
  std::optional<ClientError> client_;
  platform::IoError io_;
  std::optional<carrivo::state::StateError> state_;
  std::string text_;
};

std::uint64_t part_count(std::uint64_t size);

std::expected<CompleteInfo, UploadError> upload_blob(const ServerClient& c, const kdf::Keys& keys,
                                                     bool is_update, const std::filesystem::path& blob,
                                                     std::uint64_t size, const UploadOptions& options);

// The self-check's uploader: bytes in memory, known parts from the caller, no state, no restart.
std::expected<CompleteInfo, ClientError> upload_parts(const ServerClient& c, const kdf::Keys& keys,
                                                      std::uint64_t size, std::span<const std::uint8_t> bytes,
                                                      const UploadSession& session, std::uint32_t start_part,
                                                      std::vector<PartRef> known,
                                                      const std::function<void(std::uint64_t)>& progress);

}  // namespace carrivo::backup
