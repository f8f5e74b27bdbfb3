// The JSON records the backup server sends back, the part record the client keeps, and the three
// JSON request bodies (compact, keys in ascending byte order at every level).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/client/client_error.hpp"
#include "core/json/record.hpp"

namespace carrivo::client {

inline constexpr std::uint64_t PART_SIZE = 8388608;

struct UploadSession {
  std::string uploadId;
  std::uint64_t gen = 0;
  std::uint64_t partSize = 0;
  std::uint64_t maxParts = 0;
  bool operator==(const UploadSession&) const = default;
};

struct PartRef {
  std::uint32_t n = 0;
  std::string etag;
  bool operator==(const PartRef&) const = default;
};

struct EtagBody {
  std::string etag;
};

struct CompleteInfo {
  std::uint64_t size = 0;
  std::string created;
  std::uint64_t gen = 0;
  bool operator==(const CompleteInfo&) const = default;
};

struct Meta {
  std::uint64_t size = 0;
  std::string created;
  std::string updated;
  std::string last_used;
  std::uint64_t gen = 0;
  bool operator==(const Meta&) const = default;
};

struct ApiErrorBody {
  std::optional<std::string> error;
  std::optional<std::string> message;
};

// Request bodies, serialised compactly.
nlohmann::ordered_json parts_to_json(std::span<const PartRef> parts);
std::string create_body(std::string_view lookup_id, std::uint64_t size, std::string_view verifier);
std::string update_body(std::uint64_t size);
// Fails only when a server-given text is not valid UTF-8: an Http error of kind Build, "builder
// error: " and the JSON writer's text.
std::expected<std::string, ClientError> complete_body(const UploadSession& session,
                                                      std::span<const PartRef> parts);

// Strict readers of reply bodies. A failure is an Http error of kind Decode, "error decoding response
// body: " and the JSON reader's message, which names the record ("struct Meta", ...).
std::expected<UploadSession, ClientError> decode_upload_session(std::string_view body);
std::expected<EtagBody, ClientError> decode_etag_body(std::string_view body);
std::expected<CompleteInfo, ClientError> decode_complete_info(std::string_view body);
std::expected<Meta, ClientError> decode_meta(std::string_view body);
std::expected<ApiErrorBody, ClientError> decode_api_error_body(std::string_view body);

}  // namespace carrivo::client
