// The error of every request to the backup server, and of reading the stored backup's manifest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "core/client/http.hpp"
#include "core/error/message.hpp"
#include "core/json/reader.hpp"
#include "core/stream/stream_error.hpp"
#include "core/text/display.hpp"
#include "core/text/text.hpp"
#include "platform/io_error.hpp"

namespace carrivo::client {

// The stored backup changed during a read and again during that read's one restart.
struct EtagChangedTwice {};

// The most of a server's own text that a message shows.
inline constexpr std::size_t kServerTextChars = 1000;

// A text the server chose, as a message shows it: on one line (line ends, controls, direction and
// invisible characters escaped, so that it cannot pass for the program's own lines) and cut to
// kServerTextChars characters.
inline std::string server_text(std::string_view s) {
  std::string cut = text::char_prefix(s, kServerTextChars);
  const bool shortened = cut.size() < s.size();
  std::string out = text::display_text(cut);
  if (shortened) out += "...";
  return out;
}

class ClientError {
 public:
  enum class Kind {
    Http,
    Api,
    EtagChanged,
    Protocol,
    Io,
    ManifestChangedTwice,  // the stored backup changed during the manifest's read and its restart
    ManifestUnreadable,    // the manifest region could not be read or opened
    ManifestInvalid,       // the manifest was read but is not a valid manifest
  };

  static ClientError http(HttpError e) {
    ClientError c(Kind::Http);
    c.http_ = std::move(e);
    return c;
  }
  static ClientError api(std::uint16_t status, std::string error, std::string message) {
    ClientError c(Kind::Api);
    c.status_ = status;
    c.error_ = std::move(error);
    c.message_ = std::move(message);
    return c;
  }
  static ClientError etag_changed() { return ClientError(Kind::EtagChanged); }
  static ClientError protocol(std::string text) {
    ClientError c(Kind::Protocol);
    c.message_ = std::move(text);
    return c;
  }
  static ClientError io(platform::IoError e) {
    ClientError c(Kind::Io);
    c.io_ = std::move(e);
    return c;
  }
  static ClientError manifest_changed_twice() { return ClientError(Kind::ManifestChangedTwice); }
  static ClientError manifest_unreadable(stream::StreamError e) {
    ClientError c(Kind::ManifestUnreadable);
    c.stream_ = std::move(e);
    return c;
  }
  static ClientError manifest_invalid(json::Error e) {
    ClientError c(Kind::ManifestInvalid);
    c.json_ = std::move(e);
    return c;
  }

  Kind kind() const { return kind_; }
  // Http: the transport failure (its source).
  const HttpError* http_error() const { return kind_ == Kind::Http ? &http_ : nullptr; }
  // Io: the I/O error (its source).
  const platform::IoError* io_error() const { return kind_ == Kind::Io ? &io_ : nullptr; }
  // ManifestUnreadable: the stream's error (its text is already part of the message).
  const stream::StreamError* stream_error() const { return stream_ ? &*stream_ : nullptr; }
  // What the error carries inside: the transport failure, the I/O error or the manifest's parse
  // error; nothing for the others. An unreadable manifest's stream error is shown in its message,
  // on the same line, so it is no cause of its own.
  using Cause = std::variant<std::monostate, const HttpError*, const platform::IoError*, const json::Error*>;
  Cause cause() const {
    if (kind_ == Kind::Http) return &http_;
    if (kind_ == Kind::Io) return &io_;
    if (kind_ == Kind::ManifestInvalid) return &*json_;
    return std::monostate{};
  }
  // Api fields.
  std::uint16_t status() const { return status_; }
  const std::string& error_code() const { return error_; }
  const std::string& api_message() const { return message_; }

  bool is_api_status(std::uint16_t s) const { return kind_ == Kind::Api && status_ == s; }
  bool is_api_code(std::string_view code) const { return kind_ == Kind::Api && error_ == code; }

  std::string message() const {
    switch (kind_) {
      case Kind::Http:
        return "http error: " + http_.description;
      case Kind::Api:
        return fmt::format("api error {}: {}: {}", status_, server_text(error_), server_text(message_));
      case Kind::EtagChanged:
        return "backup changed while it was being read (etag changed)";
      case Kind::Protocol:
        return "protocol error: " + message_;
      case Kind::Io:
        return "io error: " + io_.message;
      case Kind::ManifestChangedTwice:
        return "the backup changed twice while it was being read; try again";
      case Kind::ManifestUnreadable:
        return "cannot read the stored manifest: " + stream_->message();
      case Kind::ManifestInvalid:
        return "the stored manifest is not valid";
    }
    return {};
  }

 private:
  explicit ClientError(Kind k) : kind_(k) {}
  Kind kind_;
  HttpError http_;
  std::uint16_t status_ = 0;
  std::string error_;
  std::string message_;
  platform::IoError io_;
  std::optional<stream::StreamError> stream_;
  std::optional<json::Error> json_;
};

}  // namespace carrivo::client
