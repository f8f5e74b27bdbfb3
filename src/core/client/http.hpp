// The blocking HTTP/1.1 client under the server client: one libcurl handle, reused connections,
// time-outs per phase, and failures told apart into the kinds the retry rule needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace carrivo::client {

enum class HttpFailure {
  Build,      // the request cannot be built (bad URL, forbidden byte in a header value): final
  Redirect,   // a redirect could not be followed: final
  Decode,     // the reply cannot be decoded, or its body did not arrive in time: final
  Transport,  // everything else (refused, DNS, TLS, time-out before the head, broken connection)
};

struct HttpError {
  HttpFailure kind = HttpFailure::Transport;
  std::string description;
  // Set when the failure came after the reply head arrived (the body could not be read).
  std::optional<std::uint16_t> status_after_head;

  const std::string& message() const { return description; }
};

struct HttpSettings {
  std::string user_agent = "carrivo/0.1.0";
  std::chrono::milliseconds connect_timeout{30'000};
  // Bounds sending the request and receiving the reply head, and again reading the body.
  std::chrono::milliseconds request_timeout{600'000};
};

using Header = std::pair<std::string, std::string>;

struct HttpRequest {
  std::string_view method;  // GET, POST, PUT, DELETE
  std::string_view url;
  std::vector<Header> headers;  // sent in this order
  std::optional<std::span<const std::uint8_t>> body;
  bool discard_body = false;  // the reply body is not kept (touch, delete, a 416)
  std::size_t max_body = 64u << 20;
  // Bytes past max_body are counted in HttpReply::body_len instead of ending the transfer, so that a
  // server sending more than was asked for cannot make the reply grow in memory.
  bool count_past_max = false;
  // Room made for the body before its first byte (a ranged read knows its length), so that a large
  // body is not copied again each time it outgrows its buffer. At most max_body.
  std::size_t expected_body = 0;
  // A final reply of this status ends the transfer once its head is in: its body is not waited for
  // (a ranged read's 416, whose body may stall or break).
  std::optional<std::uint16_t> head_only_status{};
};

struct HttpReply {
  std::uint16_t status = 0;
  std::vector<Header> headers;  // of the final reply, names as sent, values without surrounding blanks
  std::string body;
  std::uint64_t body_len = 0;  // bytes of the body received, kept or not
  // The first header of this name (compared without regard to ASCII case).
  const std::string* header(std::string_view name) const;
};

// How many blocks libcurl took through the wiping allocator (0 when libcurl was set up elsewhere in
// this process first, and so keeps its own).
std::size_t wiped_curl_allocations();

// The URL without the user name and password it may carry: for messages, which never show them.
std::string url_for_display(std::string_view url);

// True when every byte may stand in a header value (no control character other than tab).
bool is_valid_header_value(std::string_view v);

class HttpClient {
 public:
  static std::expected<std::shared_ptr<HttpClient>, HttpError> create(HttpSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Thread-safe; calls are serialised on the one handle.
  std::expected<HttpReply, HttpError> send(const HttpRequest& request);

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace carrivo::client
