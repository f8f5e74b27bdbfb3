// The stand-in server's clock and its time texts. Tests fix the clock (--now, or the control
// request in test mode) so that expiry can be exercised without waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace carrivo::server {

class Clock {
 public:
  std::int64_t now() const;
  void set_fixed(std::optional<std::int64_t> unix_seconds);

 private:
  static constexpr std::int64_t kUnset = INT64_MIN;
  std::atomic<std::int64_t> fixed_{kUnset};
};

// "YYYY-MM-DDTHH:MM:SSZ".
std::string time_text(std::int64_t unix_seconds);
// Unix seconds, or the same text form; nothing when it is neither.
std::optional<std::int64_t> parse_time(std::string_view text);

}  // namespace carrivo::server
