// A tiny blocking HTTP client for whole-program tests (libcurl): one request, the whole reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace carrivo::testing {

struct HttpReply {
  long status = 0;    // 0 when no reply arrived (see `error`)
  std::string error;  // libcurl's description of a transport failure
  int curl_code = 0;  // libcurl's result code (0 = OK)
  std::string body;
  std::multimap<std::string, std::string> headers;  // names in lower case, in arrival order

  // The first value of the header, if present.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  long timeout_ms = 30000;
};

HttpReply http(const HttpRequest& request);
// Sends `limit` bytes as a chunked body (no Content-Length), or fewer when the server ends the
// request first; `sent` tells how many it took.
HttpReply http_chunked(std::string method, std::string url, std::vector<std::string> headers,
                       std::uint64_t limit, std::uint64_t& sent);

// A raw TCP connection for requests no HTTP client sends: a head dripped byte by byte, a broken
// Content-Length. Throws std::runtime_error when it cannot connect.
class RawConnection {
 public:
  explicit RawConnection(const std::string& base_url);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  // False once the connection is broken.
  bool send(std::string_view bytes);
  // What arrives until the server closes the connection (`closed`) or `wait` has passed.
  struct Received {
    std::string bytes;
    bool closed = false;
  };
  Received receive(std::chrono::milliseconds wait);

 private:
  void* curl_ = nullptr;
};
HttpReply http(std::string method, std::string url, std::vector<std::string> headers = {},
               std::string body = {}, long timeout_ms = 30000);

}  // namespace carrivo::testing
