// Reading a stored backup while another PC may replace it: a read pass runs over a fresh
// RemoteBackup, and when that reader saw the stored backup change (its ETag), the whole pass is run
// once more over another fresh reader. A second change gives up.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/client/remote_backup.hpp"
#include "core/client/server_client.hpp"
#include "core/stream/format.hpp"
#include "core/stream/reader.hpp"
#include "core/stream/stream_error.hpp"

namespace carrivo::client {

// The result of a read with one restart: the error of the last pass, or two changes in a row.
template <class E>
class FetchError {
 public:
  static FetchError failed(E e) { return FetchError(std::move(e)); }
  static FetchError etag_changed_twice() { return FetchError(EtagChangedTwice{}); }

  bool is_etag_changed_twice() const { return std::holds_alternative<EtagChangedTwice>(value_); }
  // The error of the last pass; null for EtagChangedTwice.
  const E* failed_error() const { return std::get_if<E>(&value_); }
  E* failed_error() { return std::get_if<E>(&value_); }

  // The message of the pass's error, or the fixed text of two changes in a row.
  std::string message() const {
    if (const E* e = failed_error()) return std::string(e->message());
    return "the backup changed twice while it was being read";
  }

 private:
  template <class V>
  explicit FetchError(V v) : value_(std::move(v)) {}
  std::variant<E, EtagChangedTwice> value_;
};

// Runs `pass` (RemoteBackup& -> std::expected<T, E>) at most twice, as the reader's change flag says.
template <class Pass>
auto fetch_with_restart(const ServerClient& client, std::string_view backup_id, Pass&& pass)
    -> std::expected<typename std::invoke_result_t<Pass&, RemoteBackup&>::value_type,
                     FetchError<typename std::invoke_result_t<Pass&, RemoteBackup&>::error_type>> {
  using E = typename std::invoke_result_t<Pass&, RemoteBackup&>::error_type;
  {
    RemoteBackup first = new_remote_backup(client, backup_id);
    auto result = pass(first);
    if (result) return std::move(*result);
    if (!first.etag_changed()) return std::unexpected(FetchError<E>::failed(std::move(result.error())));
  }
  RemoteBackup second = new_remote_backup(client, backup_id);
  auto result = pass(second);
  if (result) return std::move(*result);
  if (second.etag_changed()) return std::unexpected(FetchError<E>::etag_changed_twice());
  return std::unexpected(FetchError<E>::failed(std::move(result.error())));
}

// The manifest region of the stored backup (four requests when nothing fails); the caller parses it.
std::expected<stream::OpenedBackup, FetchError<stream::StreamError>> fetch_stored_manifest(
    const ServerClient& client, std::string_view backup_id, const stream::StreamKeys& keys);

// One pass: open, then the whole archive into memory with the expected length.
std::expected<std::vector<std::uint8_t>, stream::StreamError> read_remote_archive(
    RemoteBackup& backup, const stream::StreamKeys& keys, std::uint64_t expected_len);

// The self-check's read of the archive it has just uploaded.
std::expected<std::vector<std::uint8_t>, FetchError<stream::StreamError>> selfcheck_remote_read(
    const ServerClient& client, std::string_view backup_id, const stream::StreamKeys& keys,
    std::uint64_t expected_len);

}  // namespace carrivo::client
