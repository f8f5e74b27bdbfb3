// The error of staging a downloaded backup: the download pass, the manifest checks, the staging folder
// and the archive sink all report it, and the restore command wraps it in its own context.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/client/client_error.hpp"
#include "core/error/message.hpp"
#include "core/json/reader.hpp"
#include "core/stream/stream_error.hpp"
#include "platform/io_error.hpp"

namespace carrivo::manifest {
struct Item;
struct Entry;
}  // namespace carrivo::manifest

namespace carrivo::restore {

class RestoreError {
 public:
  struct Client {
    client::ClientError error;
  };
  struct Stream {
    stream::StreamError error;
  };
  struct Io {
    platform::IoError error;
  };
  struct Manifest {
    json::Error error;
  };
  struct InvalidManifest {
    std::string text;
  };
  struct UnsafePath {
    std::string item;
    std::string path;
    std::string reason;
  };
  struct PathCollision {
    std::string item;
    std::string path;
    std::string reason;
  };
  using EtagChangedTwice = client::EtagChangedTwice;
  struct Cleanup {
    // Shared so that the error stays copyable; the wrapped error is never changed.
    std::shared_ptr<const RestoreError> source;
    std::string path;
    platform::IoError error;
  };
  using Value = std::variant<Client, Stream, Io, Manifest, InvalidManifest, UnsafePath, PathCollision,
                             EtagChangedTwice, Cleanup>;

  // Variants in their fixed order, for switch statements and tests.
  enum class Kind {
    Client,
    Stream,
    Io,
    Manifest,
    InvalidManifest,
    UnsafePath,
    PathCollision,
    EtagChangedTwice,
    Cleanup
  };

  template <class V>
  requires(!std::is_same_v<std::remove_cvref_t<V>, RestoreError> && std::is_constructible_v<Value, V&&>)
      RestoreError(V&& v)
      : value_(std::forward<V>(v)) {}  // NOLINT: implicit from any variant

  static RestoreError client(client::ClientError e) { return Client{std::move(e)}; }
  static RestoreError stream(stream::StreamError e) { return Stream{std::move(e)}; }
  static RestoreError io(platform::IoError e) { return Io{std::move(e)}; }
  static RestoreError manifest(json::Error e) { return Manifest{std::move(e)}; }
  static RestoreError invalid_manifest(std::string text) { return InvalidManifest{std::move(text)}; }
  static RestoreError etag_changed_twice() { return EtagChangedTwice{}; }
  static RestoreError cleanup(RestoreError source, std::string path, platform::IoError error);

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Value& value() const { return value_; }
  template <class V>
  const V* as() const {
    return std::get_if<V>(&value_);
  }

  // The display text (one line).
  std::string message() const;
  // What the error carries inside. Client and Stream are transparent: they show the wrapped error's
  // text, so their causes are those of the wrapped error.
  using Cause = std::variant<std::monostate, client::ClientError::Cause, const platform::IoError*,
                             const json::Error*, const RestoreError*>;
  Cause cause() const;

 private:
  Value value_;
};

// Constructors used by the staging checks.
RestoreError stage_unsafe_name_error(const std::string& id, std::string reason);
RestoreError stage_unsafe_item_error(const manifest::Item& item, std::string reason);
RestoreError stage_unsafe_path_error(const std::string& id, const manifest::Entry& entry, std::string reason);
RestoreError stage_path_collision_error(const manifest::Item& item, const manifest::Entry& entry,
                                        std::string reason);
RestoreError archive_size_overflow_error();

// True when the server holds no backup for the code: a 404 from the server, below any clean-up wrapper.
bool is_backup_not_found(const RestoreError& error);

}  // namespace carrivo::restore
