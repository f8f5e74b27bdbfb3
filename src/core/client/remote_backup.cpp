/*
 * Turns reads of a byte range into ranged GET requests and checks a reply before its bytes are
 * handed on. Both read_range forms go through fetch_range, which gets the size from remote_size,
 * checks the bounds, takes the reply from a matching read_ahead or sends its own request, then
 * checks ETag, status, Content-Range and length. The size and the first ETag are kept for the life
 * of the object. Failed reads leave their error with stash_client_error until take_client_error
 * fetches it.
 */
#include "core/client/remote_backup.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace carrivo::client {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// One or more ASCII digits with an optional leading '+', nothing else, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying whether v * 10 + d still fits. With v = 1844674407370955161, d = 5
    // passes and gives UINT64_MAX, while for d = 6 the limit drops to 1844674407370955160 and the
    // text is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

ClientError protocol(std::string_view text) { return ClientError::protocol(std::string(text)); }

std::vector<std::uint8_t> take_body(RangeResponse& reply) {
  return std::vector<std::uint8_t>(reply.body.begin(), reply.body.end());
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view text) {
  std::string_view s = trim(text);
  constexpr std::string_view kPrefix = "bytes ";
  if (!s.starts_with(kPrefix)) return std::nullopt;
  s.remove_prefix(kPrefix.size());
  const std::size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view range = s.substr(0, slash);
  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto start = parse_u64(range.substr(0, dash));
  const auto end = parse_u64(range.substr(dash + 1));
  const auto total = parse_u64(s.substr(slash + 1));
  if (!start || !end || !total) return std::nullopt;
  // end < total also means that end + 1 cannot overflow, which remote_size counts on.
  if (!(*start <= *end && *end < *total)) return std::nullopt;
  return ContentRange{*start, *end, *total};
}

RemoteBackup::RemoteBackup(ServerClient client, std::string backup_id)
    : client_(std::move(client)), backup_id_(std::move(backup_id)) {}

RemoteBackup new_remote_backup(const ServerClient& client, std::string_view backup_id) {
  return RemoteBackup(client, std::string(backup_id));
}

std::expected<void, ClientError> RemoteBackup::etag_step(const RangeResponse& reply) {
  // A reply without an ETag passes unchecked, even when one is pinned.
  if (!reply.etag) return {};
  if (!pinned_etag_) {
    pinned_etag_ = *reply.etag;
    return {};
  }
  // The pin stays at the first value, so once the backup has changed, later replies with the new
  // ETag fail as well.
  if (*reply.etag != *pinned_etag_) {
    etag_changed_ = true;
    return std::unexpected(ClientError::etag_changed());
  }
  return {};
}

std::expected<std::uint64_t, ClientError> RemoteBackup::remote_size() {
  // read_ahead starts nothing until the size is known, so the request below never meets one that
  // is still running.
  if (size_) return *size_;
  // A server that ignores Range answers with the whole file: only its length is of use here.
  auto reply = get_range(client_, backup_id_, "bytes=-48", 48);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (auto r = etag_step(*reply); !r) return std::unexpected(std::move(r.error()));
  if (reply->status == 200) {
    size_ = reply->body_len;
    return *size_;
  }
  if (reply->status != 206) return std::unexpected(protocol("unexpected status for suffix read"));
  if (!reply->content_range) return std::unexpected(protocol("206 without Content-Range"));
  const auto cr = parse_content_range(*reply->content_range);
  if (!cr) return std::unexpected(protocol("bad Content-Range"));
  // The suffix must reach the last byte and match the bytes received: for 100000 bytes, "bytes
  // 99952-99999/100000" with 48 bytes. A backup shorter than 48 passes too, as "bytes 0-19/20"
  // with 20 bytes.
  if (cr->end + 1 != cr->total || cr->end - cr->start + 1 != reply->body_len)
    return std::unexpected(protocol("unexpected Content-Range"));
  size_ = cr->total;
  return *size_;
}

std::expected<RangeResponse, ClientError> RemoteBackup::fetch_range(std::uint64_t offset,
                                                                    std::uint64_t length) {
  auto size = remote_size();
  if (!size) return std::unexpected(std::move(size.error()));
  // The first test keeps offset + length from wrapping in the second.
  if (offset > UINT64_MAX - length || offset + length > *size)
    return std::unexpected(protocol("range out of bounds"));
  // length is at least 1 here, since both read_range forms return early on zero; otherwise this
  // would underflow at offset 0.
  const std::uint64_t last = offset + length - 1;
  std::expected<RangeResponse, ClientError> reply;
  // Only the very same range is taken over. get blocks until the worker has its reply, and a
  // future gives its result once, hence the reset.
  if (ahead_ && ahead_->offset == offset && ahead_->length == length) {
    reply = ahead_->reply.get();
    ahead_.reset();
  } else {
    ahead_.reset();  // waits for it: its reply is of no use now
    reply = get_range(client_, backup_id_, fmt::format("bytes={}-{}", offset, last),
                      static_cast<std::size_t>(length));
  }
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Compared before the status, so that a changed backup is reported as such and not as an odd
  // Content-Range.
  if (auto r = etag_step(*reply); !r) return std::unexpected(std::move(r.error()));
  switch (reply->status) {
    case 200:
      if (offset != 0 || length != *size) return std::unexpected(protocol("server ignored the Range header"));
      break;
    case 416:
      // With an ETag pinned, the refusal of a range inside the known size counts as a change of
      // the backup; without one it is only a protocol error.
      if (pinned_etag_) {
        etag_changed_ = true;
        return std::unexpected(ClientError::etag_changed());
      }
      return std::unexpected(protocol("range not satisfiable"));
    case 206: {
      if (!reply->content_range) return std::unexpected(protocol("206 without Content-Range"));
      const auto cr = parse_content_range(*reply->content_range);
      if (!cr) return std::unexpected(protocol("bad Content-Range"));
      if (cr->total != *size || cr->start != offset || cr->end != last)
        return std::unexpected(protocol("unexpected Content-Range"));
      break;
    }
    default:
      return std::unexpected(protocol("unexpected status for range read"));
  }
  // body_len counts the bytes received, body holds those kept; read_range copies length bytes out
  // of body and relies on this.
  if (reply->body_len != length || reply->body.size() != length)
    return std::unexpected(protocol("range response has the wrong length"));
  return std::move(*reply);
}

void RemoteBackup::read_ahead(std::uint64_t offset, std::uint64_t length) {
  // offset is compared first, so *size_ - offset cannot underflow. With size 100 and offset 90,
  // length 10 is fetched and 11 is ignored.
  if (ahead_ || length == 0 || !size_ || offset > *size_ || length > *size_ - offset) return;
  std::string range = fmt::format("bytes={}-{}", offset, offset + length - 1);
  try {
    // The task holds copies and never touches this object; launch::async gives it its own thread
    // instead of running it inside get.
    auto reply = std::async(std::launch::async, [client = client_, id = backup_id_, range = std::move(range),
                                                 keep = static_cast<std::size_t>(length)] {
      return get_range(client, id, range, keep);
    });
    ahead_ = Ahead{offset, length, std::move(reply)};
  } catch (const std::system_error&) {
    // No thread to be had: the range is fetched when it is read.
  }
}

platform::IoResult<std::uint64_t> RemoteBackup::remote_len() {
  auto size = remote_size();
  if (!size) return std::unexpected(stash_client_error(std::move(size.error())));
  return *size;
}

platform::IoResult<std::vector<std::uint8_t>> RemoteBackup::read_range(std::uint64_t offset,
                                                                       std::uint64_t length) {
  // Reading nothing succeeds at any offset, without a request.
  if (length == 0) return std::vector<std::uint8_t>{};
  auto reply = fetch_range(offset, length);
  if (!reply) return std::unexpected(stash_client_error(std::move(reply.error())));
  return take_body(*reply);
}

platform::IoResult<std::uint64_t> RemoteBackup::read_range(std::uint64_t offset,
                                                           std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  // Straight from the reply into the reader's window: no copy between the two.
  auto reply = fetch_range(offset, out.size());
  if (!reply) return std::unexpected(stash_client_error(std::move(reply.error())));
  // fetch_range has made sure that body holds exactly out.size() bytes; on failure out is left
  // untouched.
  std::memcpy(out.data(), reply->body.data(), out.size());
  return out.size();
}

platform::IoError RemoteBackup::stash_client_error(ClientError e) {
  const platform::IoKind kind = e.io_error() ? e.io_error()->kind : platform::IoKind::Other;
  platform::IoError io = platform::IoError::of_kind(kind, e.message());
  // Moved last, because kind and message are read from e above. An error still stashed is
  // replaced.
  stashed_ = std::move(e);
  return io;
}

std::optional<ClientError> RemoteBackup::take_client_error() {
  std::optional<ClientError> out = std::move(stashed_);
  // A moved-from optional still counts as holding a value, so it is emptied by hand.
  stashed_.reset();
  return out;
}

}  // namespace carrivo::client
