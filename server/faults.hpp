// Fault injection of the stand-in server: scripted replies and damaged transfers per endpoint, set
// by tests through the control requests below /_test/ or a script file. Exists only in test mode.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace carrivo::server {

// One rule: applies to the requests of `endpoint` ("meta", "create", "update", "part", "complete",
// "touch", "delete", "read" or "any"), after letting `skip` of them pass, `times` times (-1: for
// ever).
struct FaultRule {
  std::string endpoint;
  std::uint64_t skip = 0;
  std::int64_t times = 1;
  std::optional<std::uint64_t> part;  // only the upload of this part number

  // Instead of (or, with `apply`, after) handling the request:
  std::optional<int> status;  // reply with this status and `body`
  std::string body;
  std::string content_type = "application/json";
  std::map<std::string, std::string> headers;
  bool close = false;  // close the connection without any reply
  bool apply = false;  // handle the request first, then send the scripted reply or close

  // Transfer faults, on the reply that is sent:
  std::uint64_t delay_ms = 0;                // wait before handling the request
  std::optional<std::uint64_t> drop_after;   // close after this many body bytes
  std::optional<std::uint64_t> stall_after;  // pause after this many body bytes ...
  std::uint64_t stall_ms = 0;                // ... for this long
  bool omit_etag = false;

  // Ranged reads:
  bool ignore_range = false;                 // answer 200 with the whole file
  std::optional<std::string> content_range;  // send this Content-Range text instead
  bool omit_content_range = false;           // send a 206 without Content-Range
  std::optional<std::uint64_t> body_bytes;   // send only this many bytes of the range (headers kept)
  bool replace = false;  // store the file again as a new version once this read is answered
  std::optional<std::uint64_t> replace_size;  // ... cut to this size

  // Delete:
  bool keep = false;  // answer as if deleted, keep the backup

  static std::optional<FaultRule> from_json(const nlohmann::json& j, std::string& error);
  nlohmann::json to_json() const;
};

struct LoggedRequest {
  std::string endpoint;
  std::string method;
  std::string path;
  std::string range;  // the Range header of a read
  int status = 0;     // 0: the connection was closed without a reply
};

class Faults {
 public:
  void add(std::vector<FaultRule> rules);
  void clear();
  nlohmann::json rules_json() const;
  // The rule that takes this request, counted as used.
  std::optional<FaultRule> take(const std::string& endpoint, std::optional<std::uint64_t> part);

  void log(LoggedRequest r);
  nlohmann::json log_json() const;
  void clear_log();

 private:
  mutable std::mutex mutex_;
  std::vector<FaultRule> rules_;
  std::vector<LoggedRequest> log_;
};

}  // namespace carrivo::server
