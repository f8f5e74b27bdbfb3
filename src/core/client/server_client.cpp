/*
 * Carries out the backup server's operations over HTTP and turns replies into decoded values or
 * ClientError. Operations that put an id in the URL check it first; each then makes its URL and,
 * where needed, its body and bearer header, and hands send_with_retries a builder for the request.
 * That loop settles which failures are final through check_status and is_retryable, so callers see
 * only the last outcome. An upload runs from create_backup or update_backup, whose session is
 * passed on, through put_part for the parts, to complete_upload with the collected PartRefs.
 */
#include "core/client/server_client.hpp"

#include <functional>
#include <thread>

#include <fmt/format.h>

#include "core/secret/secret.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace carrivo::client {

namespace {

// Range accepts 416 as an answer and lets a body that broke off after a success status be tried
// again; Normal does neither.
enum class Mode { Normal, Range };

bool is_success(std::uint16_t s) { return s >= 200 && s <= 299; }

// The request loop shared by every operation: the request is rebuilt for each attempt.
std::expected<HttpReply, ClientError> send_with_retries(const ServerClient& c,
                                                        const std::function<HttpRequest()>& build,
                                                        Mode mode) {
  // Counting from 1 gives both the attempt limit and the wait: with the default 250 ms unit the
  // loop sleeps 500 ms after the first failure and 1000 ms after the second, and the third failure
  // is returned at once.
  for (int j = 1;; ++j) {
    std::optional<ClientError> err;
    // Rebuilding is needed because the wipe below empties this attempt's Authorization value; the
    // builder copies it afresh from the operation's Bearer.
    HttpRequest request = build();
    auto reply = c.http().send(request);
    // The attempt's copy of the bearer token goes as soon as the request has been sent.
    for (Header& h : request.headers)
      if (h.first == "Authorization") wipe_string(h.second);
    if (!reply) {
      const HttpError& e = reply.error();
      if (e.status_after_head && !is_success(*e.status_after_head) &&
          !(mode == Mode::Range && *e.status_after_head == 416)) {
        // An error reply whose body could not be read: the status still counts, the text is empty.
        err = check_status(*e.status_after_head, "");
      } else if (e.status_after_head && mode == Mode::Normal) {
        // After a success status nothing is retried.
        return std::unexpected(
            ClientError::http(HttpError{HttpFailure::Decode, e.description, e.status_after_head}));
      } else {
        // Reached when no status arrived, or in Range mode when the body failed after a 2xx or
        // 416. The error keeps its kind, so is_retryable lets only a Transport failure go round
        // again.
        err = ClientError::http(e);
      }
    } else if ((mode == Mode::Range && reply->status == 416) || is_success(reply->status)) {
      return std::move(*reply);
    } else {
      // The body may hold arbitrary bytes, so it is made valid UTF-8 before any of it can become
      // the error message.
      err = check_status(reply->status, text::to_valid_utf8(reply->body));
    }
    if (j >= REQUEST_ATTEMPTS || !is_retryable(*err)) return std::unexpected(std::move(*err));
    std::this_thread::sleep_for(c.retry_unit() * (1 << j));
  }
}

// The id goes into the path unescaped, so callers must have passed it through check_backup_id
// first.
std::string backup_url(const ServerClient& c, std::string_view id, std::string_view suffix) {
  return fmt::format("{}/api/backups/{}{}", c.base_url(), id, suffix);
}

// The result is a view into the string, which must outlive every use of it.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The request's body points into the caller's string, so callers keep that string outside the
// builder lambda until send_with_retries returns. A null bearer leaves out the Authorization
// header.
HttpRequest json_request(std::string_view method, const std::string& url, const std::string& body,
                         const std::string* bearer) {
  HttpRequest r;
  r.method = method;
  r.url = url;
  if (bearer) r.headers.emplace_back("Authorization", *bearer);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = as_bytes(body);
  return r;
}

// A session with any other part size is refused here, so both ways of opening an upload hand out
// only sessions that match PART_SIZE.
std::expected<UploadSession, ClientError> session_reply(const HttpReply& reply) {
  auto s = decode_upload_session(reply.body);
  if (!s) return std::unexpected(std::move(s).error());
  if (s->partSize != PART_SIZE)
    return std::unexpected(ClientError::protocol("server part size is not 8 MiB"));
  return std::move(*s);
}

// "Bearer <write-token text>", made once per operation and wiped when it ends.
class Bearer {
 public:
  explicit Bearer(const kdf::Keys& keys) {
    std::string token = kdf::write_token_b64(keys);
    // Reserving the full length (7 for "Bearer " plus the token) keeps the append from
    // reallocating, which would leave an unwiped piece of the secret in the freed buffer.
    text_.reserve(7 + token.size());
    text_ = "Bearer ";
    text_ += token;
    wipe_string(token);
  }
  ~Bearer() { wipe_string(text_); }
  // Not copyable, so that the destructor's wipe covers the one buffer this class owns.
  Bearer(const Bearer&) = delete;
  Bearer& operator=(const Bearer&) = delete;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Every header value is kept only when it is printable ASCII or tab.
std::optional<std::string> clean_header(const HttpReply& reply, std::string_view name) {
  // A missing header and one with a refused byte both give nullopt, so callers cannot tell them
  // apart.
  const std::string* v = reply.header(name);
  if (!v) return std::nullopt;
  for (char ch : *v) {
    const auto b = static_cast<unsigned char>(ch);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
  }
  return *v;
}

}  // namespace

// Accepts 1 to 64 ASCII letters and digits. This keeps characters such as '/', '?' and '%' from
// changing the path that backup_url builds.
bool check_backup_id(std::string_view id) {
  if (id.empty() || id.size() > MAX_BACKUP_ID_LEN) return false;
  for (char ch : id) {
    const bool ok = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    if (!ok) return false;
  }
  return true;
}

// Only failures that may pass are retried: transport errors, 429 and statuses from 500 up. The
// code "budget_exceeded" makes even those final, and it is compared with exact case.
bool is_retryable(const ClientError& e) {
  switch (e.kind()) {
    case ClientError::Kind::Http:
      return e.http_error()->kind == HttpFailure::Transport;
    case ClientError::Kind::Api:
      return (e.status() == 429 || e.status() >= 500) && e.error_code() != "budget_exceeded";
    default:
      return false;
  }
}

// A decodable body supplies code and message, with "unknown" and an empty string for absent
// fields, and its message is not shortened. Any other text becomes the message itself, cut to 200
// characters under the code "unknown".
ClientError check_status(std::uint16_t status, std::string_view text) {
  auto body = decode_api_error_body(text);
  if (body) return ClientError::api(status, body->error.value_or("unknown"), body->message.value_or(""));
  return ClientError::api(status, "unknown", text::char_prefix(text, ERROR_MESSAGE_CHARS));
}

std::expected<ServerClient, ClientError> new_client(std::string_view base_url, HttpSettings settings) {
  std::string_view url = text::trim_unicode_space(base_url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    return std::unexpected(ClientError::protocol("base url must start with http:// or https://"));
  auto http = HttpClient::create(std::move(settings));
  if (!http) return std::unexpected(ClientError::http(http.error()));
  return ServerClient(std::string(url), std::move(*http));
}

std::string chosen_base_url(const std::optional<std::string>& url_option, const state::Settings& settings) {
  // An option that is present wins even when empty; new_client then refuses it instead of falling
  // back to the default.
  if (url_option) return *url_option;
  return settings.server_url.value_or(std::string(DEFAULT_BASE_URL));
}

std::expected<Meta, ClientError> get_meta(const ServerClient& c, std::string_view backup_id) {
  if (!check_backup_id(backup_id)) return std::unexpected(ClientError::protocol("invalid backup id"));
  const std::string url = backup_url(c, backup_id, "/meta");
  auto reply = send_with_retries(
      c,
      [&] {
        return HttpRequest{"GET", url, {}, {}, false};
      },
      Mode::Normal);
  if (!reply) return std::unexpected(reply.error());
  auto meta = decode_meta(reply->body);
  if (!meta) return std::unexpected(std::move(meta).error());
  return std::move(*meta);
}

std::expected<UploadSession, ClientError> create_backup(const ServerClient& c, const kdf::Keys& keys,
                                                        std::uint64_t size) {
  const std::string url = c.base_url() + "/api/backups";
  // The id is passed to the body, not the path, and the request is sent without a bearer token.
  const std::string body = create_body(keys.lookup_id, size, kdf::key_fingerprint(keys));
  auto reply = send_with_retries(
      c, [&] { return json_request("POST", url, body, nullptr); }, Mode::Normal);
  if (!reply) return std::unexpected(reply.error());
  return session_reply(*reply);
}

std::expected<UploadSession, ClientError> update_backup(const ServerClient& c, const kdf::Keys& keys,
                                                        std::uint64_t size) {
  if (!check_backup_id(keys.lookup_id)) return std::unexpected(ClientError::protocol("invalid backup id"));
  const std::string url = backup_url(c, keys.lookup_id, "");
  const std::string body = update_body(size);
  // Must stay alive until send_with_retries returns, since the lambda reads its text again on each
  // attempt.
  const Bearer bearer(keys);
  auto reply = send_with_retries(
      c, [&] { return json_request("PUT", url, body, &bearer.text()); }, Mode::Normal);
  if (!reply) return std::unexpected(reply.error());
  return session_reply(*reply);
}

std::expected<PartRef, ClientError> put_part(const ServerClient& c, const kdf::Keys& keys,
                                             const UploadSession& session, std::uint32_t n,
                                             std::span<const std::uint8_t> bytes) {
  // Tested before the id, so a call with both faults reports the part number.
  if (n == 0) return std::unexpected(ClientError::protocol("part numbers start at 1"));
  if (!check_backup_id(keys.lookup_id)) return std::unexpected(ClientError::protocol("invalid backup id"));
  const std::string url = backup_url(c, keys.lookup_id, fmt::format("/parts/{}", n));
  const std::string length = std::to_string(bytes.size());
  const Bearer bearer(keys);
  auto build = [&] {
    HttpRequest r;
    r.method = "PUT";
    r.url = url;
    r.headers.emplace_back("Authorization", bearer.text());
    r.headers.emplace_back("x-upload-id", session.uploadId);
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    r.headers.emplace_back("Content-Length", length);
    // Only a view: the caller's bytes must stay unchanged until this returns, because a retry
    // sends the whole part again.
    r.body = bytes;
    return r;
  };
  auto reply = send_with_retries(c, build, Mode::Normal);
  if (!reply) return std::unexpected(reply.error());
  auto etag = decode_etag_body(reply->body);
  if (!etag) return std::unexpected(std::move(etag).error());
  // Pairs the server's etag with the part number; complete_upload takes these pairs to name the
  // parts.
  return PartRef{n, std::move(etag->etag)};
}

std::expected<CompleteInfo, ClientError> complete_upload(const ServerClient& c, const kdf::Keys& keys,
                                                         const UploadSession& session,
                                                         std::span<const PartRef> parts) {
  if (!check_backup_id(keys.lookup_id)) return std::unexpected(ClientError::protocol("invalid backup id"));
  const std::string url = backup_url(c, keys.lookup_id, "/complete");
  // Building the body can fail, and doing it here means such a failure costs neither a token nor a
  // request.
  auto body = complete_body(session, parts);
  if (!body) return std::unexpected(std::move(body).error());
  const Bearer bearer(keys);
  auto reply = send_with_retries(
      c, [&] { return json_request("POST", url, *body, &bearer.text()); }, Mode::Normal);
  if (!reply) return std::unexpected(reply.error());
  auto info = decode_complete_info(reply->body);
  if (!info) return std::unexpected(std::move(info).error());
  return std::move(*info);
}

namespace {

// Shared by touch and delete, where a 2xx status is the whole result.
std::expected<void, ClientError> bodiless(const ServerClient& c, const kdf::Keys& keys,
                                          std::string_view method, std::string_view suffix) {
  if (!check_backup_id(keys.lookup_id)) return std::unexpected(ClientError::protocol("invalid backup id"));
  const std::string url = backup_url(c, keys.lookup_id, suffix);
  const Bearer bearer(keys);
  auto build = [&] {
    HttpRequest r;
    r.method = method;
    r.url = url;
    r.headers.emplace_back("Authorization", bearer.text());
    r.discard_body = true;
    return r;
  };
  auto reply = send_with_retries(c, build, Mode::Normal);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

}  // namespace

std::expected<void, ClientError> touch_backup(const ServerClient& c, const kdf::Keys& keys) {
  return bodiless(c, keys, "POST", "/touch");
}

// A 404 is returned as an Api error like any other refusal; a caller that accepts an absent backup
// must test for it.
std::expected<void, ClientError> delete_backup(const ServerClient& c, const kdf::Keys& keys) {
  return bodiless(c, keys, "DELETE", "");
}

std::expected<RangeResponse, ClientError> get_range(const ServerClient& c, std::string_view backup_id,
                                                    std::string_view range, std::size_t max_keep) {
  if (!check_backup_id(backup_id)) return std::unexpected(ClientError::protocol("invalid backup id"));
  const std::string url = backup_url(c, backup_id, "");
  // An owned copy, made once and copied into the header of each attempt.
  const std::string range_value(range);
  auto build = [&] {
    HttpRequest r;
    r.method = "GET";
    r.url = url;
    r.headers.emplace_back("Range", range_value);
    r.max_body = max_keep;
    r.expected_body = max_keep;
    r.count_past_max = true;
    r.head_only_status = 416;
    return r;
  };
  // Both 200 and 206 count as success here, so the caller must read the status to learn whether
  // the server honoured the range.
  auto reply = send_with_retries(c, build, Mode::Range);
  if (!reply) return std::unexpected(reply.error());
  RangeResponse out;
  out.status = reply->status;
  out.etag = clean_header(*reply, "ETag");
  out.content_range = clean_header(*reply, "Content-Range");
  // For 416 the body stays empty and body_len 0, so text sent with the refusal cannot be mistaken
  // for backup data.
  if (reply->status != 416) {
    out.body = std::move(reply->body);
    out.body_len = reply->body_len;
  }
  return out;
}

}  // namespace carrivo::client
