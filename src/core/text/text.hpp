// Small text functions shared by every subsystem: the display filters that keep names and texts
// from the disk, a backup or the server from reaching the console as terminal controls, cutting
// texts to a number of characters, digits and hex. Counts are of Unicode scalar values; input
// that is not well-formed UTF-8 is read with U+FFFD in place of each ill-formed part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace carrivo::text {

// U+0000 to U+001F and U+007F to U+009F (general category Cc).
constexpr bool is_control_char(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The embedding, override and isolate controls of bidirectional text (U+202A to U+202E, U+2066 to
// U+2069): each reorders what follows it on the line, so that a name could show as another text.
constexpr bool is_direction_control(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

// The two display filters. The strict one is display_text (display.hpp), for names and texts from
// the disk, a backup or the server: every character that is_displayable_char refuses (controls,
// direction controls, invisible formatting) and every ill-formed UTF-8 part written as \u{HEX}.
// This one writes only control characters and direction controls as \u{HEX}, an ill-formed part
// as U+FFFD, and everything else unchanged.
std::string sanitize_for_terminal(std::string_view s);

// Full Unicode lower-casing of the whole text (the final-sigma rule included), as used wherever
// texts are compared without regard to letter case.
std::string lowercase(std::string_view s);
// ASCII case folding: only A-Z and a-z change; every other byte (UTF-8 sequences included) stays
// as it is. For texts whose case rule is ASCII's by definition (command words, answers, hex digits,
// URL schemes, HTTP header names, Windows device names and drive letters, fixed file patterns);
// texts a user named (file names, folders) compare with `lowercase`.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ascii_lowercase(std::string_view s);
std::string ascii_uppercase(std::string_view s);
// Equal after ascii_lower of both (so the same length in bytes).
bool iequals_ascii(std::string_view a, std::string_view b);

// Control characters removed, then cut to at most n characters.
std::string printable_prefix(std::string_view s, std::size_t n);
// The first n characters, never splitting one.
std::string char_prefix(std::string_view s, std::size_t n);
// Only the ASCII digits '0' to '9', in order.
std::string digits_only(std::string_view s);
// Two lowercase hex digits per byte, high nibble first; exactly twice the input's length.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// A byte count as MiB with one decimal: "1.5 MiB".
std::string format_mib(std::uint64_t bytes);

// From `pos` on, the first record whose `name` is in `names` (exact bytes); `pos` moves past it.
// Nothing at the end of the list, and at once (with `pos` at the end) when `names` is empty.
template <class Record, class NameSet>
const Record* find_by_name(std::span<const Record> list, std::size_t& pos, const NameSet& names) {
  if (names.empty()) {
    pos = list.size();
    return nullptr;
  }
  while (pos < list.size()) {
    const Record& r = list[pos++];
    if (names.find(r.name) != names.end()) return &r;
  }
  return nullptr;
}

}  // namespace carrivo::text
