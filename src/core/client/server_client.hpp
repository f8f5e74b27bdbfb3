// The client of the backup server's API: the eight requests, the status check and the retry rule.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/state/settings.hpp"
#include "core/client/client_error.hpp"
#include "core/client/http.hpp"
#include "core/client/messages.hpp"
#include "core/kdf/kdf.hpp"

namespace carrivo::client {

inline constexpr int REQUEST_ATTEMPTS = 3;
inline constexpr std::size_t MAX_BACKUP_ID_LEN = 64;
inline constexpr std::size_t ERROR_MESSAGE_CHARS = 200;
inline constexpr int CONNECT_TIMEOUT_SECS = 30;
inline constexpr int REQUEST_TIMEOUT_SECS = 600;
inline constexpr std::string_view DEFAULT_BASE_URL = "https://backup.carrivo.app";

// A base URL and one shared HTTP client; cheap to copy, immutable.
class ServerClient {
 public:
  ServerClient(std::string base_url, std::shared_ptr<HttpClient> http)
      : base_url_(std::move(base_url)), http_(std::move(http)) {}
  const std::string& base_url() const { return base_url_; }
  HttpClient& http() const { return *http_; }
  // Waits between attempts are 250 ms x 2^j scaled by this (tests shorten them).
  std::chrono::milliseconds retry_unit() const { return retry_unit_; }
  void set_retry_unit_for_tests(std::chrono::milliseconds u) { retry_unit_ = u; }

 private:
  std::string base_url_;
  std::shared_ptr<HttpClient> http_;
  std::chrono::milliseconds retry_unit_{250};
};

struct RangeResponse {
  std::uint16_t status = 0;
  std::optional<std::string> etag;
  std::optional<std::string> content_range;
  std::string body;            // at most the `max_keep` bytes asked for
  std::uint64_t body_len = 0;  // the whole body's length as received
};

std::expected<ServerClient, ClientError> new_client(std::string_view base_url, HttpSettings settings = {});
// The base URL a command talks to: --url when given, else the settings' server URL, else the
// built-in one.
std::string chosen_base_url(const std::optional<std::string>& url_option, const state::Settings& settings);

std::expected<Meta, ClientError> get_meta(const ServerClient& c, std::string_view backup_id);
std::expected<UploadSession, ClientError> create_backup(const ServerClient& c, const kdf::Keys& keys,
                                                        std::uint64_t size);
std::expected<UploadSession, ClientError> update_backup(const ServerClient& c, const kdf::Keys& keys,
                                                        std::uint64_t size);
std::expected<PartRef, ClientError> put_part(const ServerClient& c, const kdf::Keys& keys,
                                             const UploadSession& session, std::uint32_t n,
                                             std::span<const std::uint8_t> bytes);
std::expected<CompleteInfo, ClientError> complete_upload(const ServerClient& c, const kdf::Keys& keys,
                                                         const UploadSession& session,
                                                         std::span<const PartRef> parts);
std::expected<void, ClientError> touch_backup(const ServerClient& c, const kdf::Keys& keys);
std::expected<void, ClientError> delete_backup(const ServerClient& c, const kdf::Keys& keys);
// Keeps at most `max_keep` bytes of the body (the length asked for); the rest is only counted.
std::expected<RangeResponse, ClientError> get_range(const ServerClient& c, std::string_view backup_id,
                                                    std::string_view range,
                                                    std::size_t max_keep = std::size_t{64} << 20);

bool is_retryable(const ClientError& e);
bool check_backup_id(std::string_view id);
// The Api error of a reply outside 200..299 (status, error code and message with their fallbacks).
ClientError check_status(std::uint16_t status, std::string_view body);

}  // namespace carrivo::client
