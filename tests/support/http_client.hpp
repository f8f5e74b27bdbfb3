// A tiny blocking HTTP client for whole-program tests (libcurl): one request, the whole reply.
#pragma once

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
HttpReply http(std::string method, std::string url, std::vector<std::string> headers = {},
               std::string body = {}, long timeout_ms = 30000);

}  // namespace carrivo::testing
