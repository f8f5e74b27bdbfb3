/*
 * Sends blocking HTTP requests through libcurl and drives bare connections for tests. http and
 * http_chunked each set up a handle of their own, run it to the end and free it; while it runs,
 * on_body and on_header fill the HttpReply. A transport failure is stored in the reply, not
 * thrown. RawConnection keeps one connected handle for its lifetime and polls it, since libcurl's
 * raw send and receive do not wait. init_curl has to come before any handle is created.
 */
#include "support/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace carrivo::testing {

// Lowers only the requested name, because on_header has already stored its keys in lower case. The
// lambda takes unsigned char since tolower is undefined for negative values.
std::optional<std::string> HttpReply::header(std::string_view name) const {
  std::string key(name);
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = headers.find(key);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

namespace {

void init_curl() {
  static std::once_flag init;
  // Global setup runs once, even when several threads send their first request together.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// May be called many times per reply, with data that is not null-terminated. Returning anything
// but the full size makes libcurl abort the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* out) {
  std::string line(data, size * n);
  auto* reply = static_cast<HttpReply*>(out);
  if (line.starts_with("HTTP/")) reply->headers.clear();  // a new reply head (after 100 Continue)
  // Splits at the first colon only, so a value may contain others. A status line normally has none
  // and is not stored.
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t\r\n");
    // Trims both ends: for "Content-Length: 5" the text after the colon is " 5" plus the line end,
    // first and last are both 1, and "5" remains.
    value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
    reply->headers.emplace(std::move(name), std::move(value));
  }
  return size * n;
}

}  // namespace

HttpReply http(const HttpRequest& request) {
  init_curl();
  HttpReply reply;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  // Large bodies go at once, without waiting for a 100 Continue.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeout_ms);
  // CURLOPT_CUSTOMREQUEST changes only the method word; the options here decide whether a body is
  // sent. A DELETE without a body gets neither, while other methods send even an empty one.
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (!request.body.empty() || request.method != "DELETE") {
    // libcurl does not copy this body, so the request has to live until the transfer ends. The
    // explicit size lets it contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  const CURLcode rc = curl_easy_perform(curl);
  reply.curl_code = static_cast<int>(rc);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  if (rc != CURLE_OK) reply.error = curl_easy_strerror(rc);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

namespace {

// Progress of a generated body; sent never exceeds limit, so the subtraction in on_read cannot
// wrap.
struct ChunkSource {
  std::uint64_t limit;
  std::uint64_t sent = 0;
};

std::size_t on_read(char* out, std::size_t size, std::size_t n, void* data) {
  auto* src = static_cast<ChunkSource*>(data);
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size * n, src->limit - src->sent));
  std::fill_n(out, take, '0');
  src->sent += take;
  // Returning 0 ends the body. With a limit of 100000 and a buffer of 65536 the calls return
  // 65536, 34464 and 0.
  return take;
}

}  // namespace

HttpReply http_chunked(std::string method, std::string url, std::vector<std::string> headers,
                       std::uint64_t limit, std::uint64_t& sent) {
  init_curl();
  HttpReply reply;
  ChunkSource src{limit};
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  list = curl_slist_append(list, "Transfer-Encoding: chunked");
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Upload mode is what makes libcurl fetch the body through on_read; the method name is set
  // separately.
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 60000L);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
  curl_easy_setopt(curl, CURLOPT_READDATA, &src);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  const CURLcode rc = curl_easy_perform(curl);
  reply.curl_code = static_cast<int>(rc);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  if (rc != CURLE_OK) reply.error = curl_easy_strerror(rc);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  // Counts the bytes handed to libcurl, which may be more than the server read.
  sent = src.sent;
  return reply;
}

RawConnection::RawConnection(const std::string& base_url) {
  init_curl();
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, base_url.c_str());
  // Connects without sending a request, leaving every byte to send().
  curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (curl_easy_perform(curl) != CURLE_OK) {
    // A constructor that throws gets no destructor call, so the handle is freed here.
    curl_easy_cleanup(curl);
    throw std::runtime_error("cannot connect to " + base_url);
  }
  curl_ = curl;
}

RawConnection::~RawConnection() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

// Also returns false when the bytes are not all accepted within ten seconds.
bool RawConnection::send(std::string_view bytes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!bytes.empty()) {
    std::size_t n = 0;
    const CURLcode rc = curl_easy_send(static_cast<CURL*>(curl_), bytes.data(), bytes.size(), &n);
    if (rc == CURLE_AGAIN) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    if (rc != CURLE_OK) return false;
    // libcurl may take only part of the data; the loop goes on with the rest.
    bytes.remove_prefix(n);
  }
  return true;
}

RawConnection::Received RawConnection::receive(std::chrono::milliseconds wait) {
  Received out;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  char buf[16384];
  while (std::chrono::steady_clock::now() < deadline) {
    std::size_t n = 0;
    const CURLcode rc = curl_easy_recv(static_cast<CURL*>(curl_), buf, sizeof buf, &n);
    if (rc == CURLE_AGAIN) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    // Success with zero bytes means that the peer closed the connection; a receive error counts as
    // closed too. Arriving data does not end the wait, so a connection that stays open takes the
    // full time.
    if (rc != CURLE_OK || n == 0) {
      out.closed = true;
      break;
    }
    out.bytes.append(buf, n);
  }
  return out;
}

HttpReply http(std::string method, std::string url, std::vector<std::string> headers, std::string body,
               long timeout_ms) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.timeout_ms = timeout_ms;
  return http(r);
}

}  // namespace carrivo::testing
