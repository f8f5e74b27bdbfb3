// Reads any byte range of one stored backup through the server's ranged GET, as the byte source under
// the stream reader. It pins the first ETag it sees and notices when the stored backup changes under
// it; every reply is checked against the range asked for. The stream reader only knows I/O errors, so
// a client error leaves as an I/O error while the ClientError itself stays here for the caller.
#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/client_error.hpp"
#include "core/client/server_client.hpp"
#include "core/stream/source.hpp"
#include "platform/io_error.hpp"

namespace carrivo::client {

// (start, end, total) of a Content-Range header; `end` is inclusive.
struct ContentRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t total = 0;

  bool operator==(const ContentRange&) const = default;
};

std::optional<ContentRange> parse_content_range(std::string_view text);

class RemoteBackup final : public stream::BlobSource {
 public:
  RemoteBackup(ServerClient client, std::string backup_id);

  // The total size from one suffix request ("bytes=-48"), cached afterwards.
  std::expected<std::uint64_t, ClientError> remote_size();

  // The byte source of the stream reader.
  platform::IoResult<std::uint64_t> remote_len();
  platform::IoResult<std::vector<std::uint8_t>> read_range(std::uint64_t offset, std::uint64_t length);

  // Keeps the error and returns the I/O error that stands for it.
  platform::IoError stash_client_error(ClientError e);
  // The kept error, if any; none is kept afterwards.
  std::optional<ClientError> take_client_error();
  // Set once a reply showed that the stored backup changed; never cleared.
  bool etag_changed() const { return etag_changed_; }

  const std::optional<std::string>& pinned_etag() const { return pinned_etag_; }

  // stream::BlobSource
  platform::IoResult<std::uint64_t> total_len() override { return remote_len(); }
  platform::IoResult<std::uint64_t> read_range(std::uint64_t offset, std::span<std::uint8_t> out) override;
  // Receives the range on a worker thread while the caller decrypts and writes the current one; its
  // reply is checked when the read of that range comes, as if it had been sent then.
  void read_ahead(std::uint64_t offset, std::uint64_t length) override;

 private:
  std::expected<void, ClientError> etag_step(const RangeResponse& reply);
  // The checked reply of one range, its body exactly `length` bytes.
  std::expected<RangeResponse, ClientError> fetch_range(std::uint64_t offset, std::uint64_t length);

  // A range being received ahead; any other request waits for it first (one connection).
  struct Ahead {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::future<std::expected<RangeResponse, ClientError>> reply;
  };
  std::optional<Ahead> ahead_;

  std::optional<std::uint64_t> size_;
  ServerClient client_;
  std::string backup_id_;
  std::optional<std::string> pinned_etag_;
  std::optional<ClientError> stashed_;
  bool etag_changed_ = false;
};

// Sends nothing and checks nothing.
RemoteBackup new_remote_backup(const ServerClient& client, std::string_view backup_id);

}  // namespace carrivo::client
