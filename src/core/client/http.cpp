#include "core/client/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/secret/secret.hpp"
#include "core/text/text.hpp"

namespace carrivo::client {

namespace {

using Clock = std::chrono::steady_clock;

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// libcurl's own buffers hold the request it builds (the Authorization line with the write token)
// and what it receives; released unwiped they stay in the heap, and in a dump of it. Every block
// libcurl takes is wiped whole when it gives it back. (A size header in front of each block keeps
// malloc's alignment.)
std::atomic<std::size_t> g_wiping_allocations{0};
constexpr std::size_t kBlockHeader = 16;

void* wiping_malloc(std::size_t n) {
  if (n > SIZE_MAX - kBlockHeader) return nullptr;
  auto* base = static_cast<unsigned char*>(std::malloc(n + kBlockHeader));
  if (!base) return nullptr;
  std::memcpy(base, &n, sizeof n);
  g_wiping_allocations.fetch_add(1, std::memory_order_relaxed);
  return base + kBlockHeader;
}

void wiping_free(void* p) {
  if (!p) return;
  auto* base = static_cast<unsigned char*>(p) - kBlockHeader;
  std::size_t n = 0;
  std::memcpy(&n, base, sizeof n);
  secure_wipe(base, n + kBlockHeader);
  std::free(base);
}

void* wiping_realloc(void* p, std::size_t n) {
  void* fresh = wiping_malloc(n);
  if (!fresh || !p) return fresh;
  std::size_t old = 0;
  std::memcpy(&old, static_cast<unsigned char*>(p) - kBlockHeader, sizeof old);
  std::memcpy(fresh, p, std::min(old, n));
  wiping_free(p);
  return fresh;
}

char* wiping_strdup(const char* s) {
  const std::size_t n = std::strlen(s) + 1;
  auto* out = static_cast<char*>(wiping_malloc(n));
  if (out) std::memcpy(out, s, n);
  return out;
}

void* wiping_calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* p = wiping_malloc(count * size);
  if (p) std::memset(p, 0, count * size);
  return p;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Takes effect only when nothing in this process set libcurl up before.
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, wiping_malloc, wiping_free, wiping_realloc, wiping_strdup,
                         wiping_calloc);
  });
}

// Per-transfer bookkeeping shared with libcurl's callbacks.
struct Transfer {
  const HttpRequest* request = nullptr;
  std::chrono::milliseconds request_timeout{0};
  Clock::time_point deadline;
  bool head_done = false;
  bool timed_out = false;
  bool too_large = false;
  bool stopped_at_head = false;
  long head_status = 0;
  HttpReply reply;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new reply (after a redirect or an interim 1xx): only the last one's headers count.
    t->reply.headers.clear();
    t->head_status = 0;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        code = code * 10 + (line[i] - '0');
      t->head_status = code;
    }
    return n;
  }
  if (trim_blanks(line).empty()) {
    // End of one head. Interim replies and followed redirects are not the final head.
    const bool interim = t->head_status >= 100 && t->head_status < 200;
    const bool followed = t->head_status >= 300 && t->head_status < 400 && t->reply.header("Location");
    if (followed) {
      t->deadline = Clock::now() + t->request_timeout;
    } else if (!interim) {
      t->head_done = true;
      t->deadline = Clock::now() + t->request_timeout;
      if (t->request->head_only_status && t->head_status == *t->request->head_only_status) {
        t->stopped_at_head = true;
        return 0;  // ends the transfer before any of the body is read
      }
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t->reply.headers.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                                std::string(trim_blanks(line.substr(colon + 1))));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Only a success's body is of no use: an error reply's body carries the server's error code, which
  // the callers tell apart (a delete answered "not_found" under any status).
  if (t->request->discard_body && t->head_status >= 200 && t->head_status < 300) return n;
  t->reply.body_len += n;
  if (t->reply.body.capacity() < t->request->expected_body)
    t->reply.body.reserve(std::min(t->request->expected_body, t->request->max_body));
  if (t->reply.body.size() + n > t->request->max_body) {
    if (t->request->count_past_max) {
      t->reply.body.append(data, t->request->max_body - t->reply.body.size());
      return n;
    }
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->reply.body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (Clock::now() > t->deadline) {
    t->timed_out = true;
    return 1;
  }
  return 0;
}

HttpFailure classify(CURLcode rc, const Transfer& t) {
  if (t.timed_out) return t.head_done ? HttpFailure::Decode : HttpFailure::Transport;
  if (t.too_large) return HttpFailure::Decode;
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_OUT_OF_MEMORY:
      return HttpFailure::Build;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpFailure::Redirect;
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_WEIRD_SERVER_REPLY:
      return t.head_done ? HttpFailure::Decode : HttpFailure::Transport;
    default:
      return HttpFailure::Transport;
  }
}

}  // namespace

const std::string* HttpReply::header(std::string_view name) const {
  for (const Header& h : headers)
    if (text::iequals_ascii(h.first, name)) return &h.second;
  return nullptr;
}

std::size_t wiped_curl_allocations() { return g_wiping_allocations.load(); }

std::string url_for_display(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t host_at = scheme + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", host_at), url.size());
  const auto at = url.substr(host_at, authority_end - host_at).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, host_at)) + std::string(url.substr(host_at + at + 1));
}

bool is_valid_header_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

struct HttpClient::Impl {
  HttpSettings settings;
  CURL* handle = nullptr;
  std::mutex mutex;
  char error_buffer[CURL_ERROR_SIZE] = {};
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpClient::~HttpClient() {
  if (impl_ && impl_->handle) curl_easy_cleanup(impl_->handle);
}

std::expected<std::shared_ptr<HttpClient>, HttpError> HttpClient::create(HttpSettings settings) {
  global_init();
  auto impl = std::make_unique<Impl>();
  impl->settings = std::move(settings);
  impl->handle = curl_easy_init();
  if (!impl->handle)
    return std::unexpected(HttpError{HttpFailure::Build, "cannot create the HTTP client", {}});
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

// The whole set-up of one request on the reused easy handle, in the order libcurl reads it: every
// option is reset or set here, so that nothing of the previous request carries over.
std::expected<HttpReply, HttpError> HttpClient::send(const HttpRequest& req) {
  auto build_error = [](std::string what) {
    return std::unexpected(HttpError{HttpFailure::Build, std::move(what), {}});
  };
  // libcurl passes CR and LF through to the wire: a value from the server must not add headers.
  for (const Header& h : req.headers) {
    if (!is_valid_header_value(h.second) || !is_valid_header_value(h.first) ||
        h.first.find(':') != std::string::npos)
      return build_error(fmt::format("builder error: invalid value for header {}", h.first));
  }
  if (!is_valid_header_value(req.url) || req.url.find(' ') != std::string_view::npos)
    return build_error("builder error: invalid URL");

  std::lock_guard lock(impl_->mutex);
  CURL* c = impl_->handle;
  // Reset keeps the connection cache, so connections are reused from request to request.
  curl_easy_reset(c);

  Transfer t;
  t.request = &req;
  t.request_timeout = impl_->settings.request_timeout;
  t.deadline = Clock::now() + impl_->settings.request_timeout;

  const std::string url(req.url);
  curl_slist* headers = nullptr;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers, line.c_str());
    if (next) headers = next;
    return next != nullptr;
  };
  bool ok = true;
  for (const Header& h : req.headers) {
    // The line of the Authorization header holds the token: this copy is wiped like the others.
    std::string line;
    line.reserve(h.first.size() + 2 + h.second.size());
    line.append(h.first).append(": ").append(h.second);
    ok = ok && add_header(line);
    wipe_string(line);
  }
  // No "Expect: 100-continue" round trip before large bodies, and no form content type that libcurl
  // would add to a POST on its own.
  ok = ok && add_header("Expect:");
  if (std::none_of(req.headers.begin(), req.headers.end(),
                   [](const Header& h) { return text::iequals_ascii(h.first, "Content-Type"); }))
    ok = ok && add_header("Content-Type:");
  if (!ok) {
    curl_slist_free_all(headers);
    return build_error("builder error: out of memory");
  }

  impl_->error_buffer[0] = '\0';
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, impl_->error_buffer);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A write (it carries the token) is answered by the server it was sent to or not at all: followed
  // to another host, without the token, another host's answer would be reported as this one's.
  const bool carries_token = std::any_of(req.headers.begin(), req.headers.end(),
                                         [](const Header& h) { return text::iequals_ascii(h.first, "Authorization"); });
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, carries_token ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  curl_easy_setopt(c, CURLOPT_USERAGENT, impl_->settings.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(impl_->settings.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // The Windows build carries no CA file: its libcurl hands OpenSSL the roots of the Windows "ROOT"
  // store, those the user or the organisation installed among them, and nothing else. Where libcurl
  // has its CA bundle from the system (Linux), the option changes nothing.
  curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  const std::string method(req.method);
  if (req.body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS,
                     req.body->empty() ? "" : reinterpret_cast<const char*>(req.body->data()));
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  const CURLcode rc = curl_easy_perform(c);
  // The header list is only referenced by the handle during the transfer. Its lines hold the
  // bearer token, so they are wiped before libcurl frees them.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  for (curl_slist* h = headers; h; h = h->next) secure_wipe(h->data, std::char_traits<char>::length(h->data));
  curl_slist_free_all(headers);

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (t.stopped_at_head) {
    t.reply.status = static_cast<std::uint16_t>(t.head_status);
    return std::move(t.reply);
  }
  if (rc != CURLE_OK) {
    HttpError e;
    e.kind = classify(rc, t);
    std::string detail = impl_->error_buffer[0] ? std::string(impl_->error_buffer) : curl_easy_strerror(rc);
    if (t.timed_out) detail = t.head_done ? "timed out while reading the reply body" : "operation timed out";
    if (t.too_large) detail = "reply body too large";
    e.description = fmt::format("error sending request for url ({}): {}", url_for_display(url), detail);
    if (t.head_done && status > 0) e.status_after_head = static_cast<std::uint16_t>(status);
    return std::unexpected(std::move(e));
  }
  if (carries_token && status >= 300 && status <= 399) {
    return std::unexpected(HttpError{
        HttpFailure::Redirect,
        fmt::format("error following redirect for url ({}): a request with the write token is not redirected "
                    "(status {})",
                    url_for_display(url), status),
        {}});
  }
  t.reply.status = static_cast<std::uint16_t>(status);
  return std::move(t.reply);
}

}  // namespace carrivo::client
