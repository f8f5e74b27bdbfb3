// The UTC time stamps (YYYY-MM-DDTHH:MM:SSZ) stored in state.json, the lock file and the resume
// records; they become Unix seconds only to be compared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace carrivo::time {

// The system clock in whole seconds since 1970; a clock before 1970 reads as 0.
std::int64_t now_unix_seconds_clamped();
// The time stamp text of `unix_seconds` (negative values count as 0).
std::string format_utc_timestamp(std::int64_t unix_seconds);
std::string now_timestamp();

// Strict: trimmed, "Z" / "+00:00" / "-00:00" zone, optional fraction, range-checked fields.
std::optional<std::int64_t> parse_utc_timestamp(std::string_view text);
// Lenient: the first 19 bytes in the time stamp's shape, signed fields, no range or zone checks.
std::optional<std::int64_t> parse_started_time(std::string_view text);

std::optional<std::int64_t> parse_decimal_field_strict(std::string_view text, std::size_t begin,
                                                       std::size_t end);
std::optional<std::int64_t> parse_decimal_field_lenient(std::string_view text, std::size_t begin,
                                                        std::size_t end);

std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

}  // namespace carrivo::time
