/*
 * Implements the shared text helpers. The two display filters are one walk, escape_if_not, with
 * different tests of what to keep; the prefix functions decode and re-encode character by
 * character, while the ASCII and hex helpers work on bytes.
 */
#include "core/text/text.hpp"

#include <algorithm>

#include "core/text/display.hpp"
#include "core/text/utf8.hpp"

namespace carrivo::text {

namespace {

void append_escape(std::string& out, char32_t c) {
  out += fmt::format("\\u{{{:X}}}", static_cast<std::uint32_t>(c));
}

template <class Keep>
std::string escape_if_not(std::string_view s, Keep keep) {
  std::string out;
  out.reserve(s.size());
  for_each_char(s, [&](char32_t c, std::string_view bytes) {
    if (!keep(c))
      append_escape(out, c);
    else if (c == 0xFFFD && bytes != "\xEF\xBF\xBD")
      append_utf8(out, c);
    else
      out.append(bytes);
  });
  return out;
}

}  // namespace

std::string sanitize_for_terminal(std::string_view s) {
  return escape_if_not(s, [](char32_t c) { return !is_control_char(c) && !is_direction_control(c); });
}

std::string display_text(std::string_view s) { return escape_if_not(s, is_displayable_char); }

// Removed controls do not count towards `n`: with n = 2, a, tab, b, c gives "ab".
std::string printable_prefix(std::string_view s, std::size_t n) {
  std::string out;
  std::size_t kept = 0;
  for_each_char(s, [&](char32_t c, std::string_view) {
    if (kept >= n || is_control_char(c)) return;
    append_utf8(out, c);
    ++kept;
  });
  return out;
}

// An ill-formed part counts as one character and comes out as the three bytes of U+FFFD.
std::string char_prefix(std::string_view s, std::size_t n) {
  std::string out;
  std::size_t kept = 0;
  for_each_char(s, [&](char32_t c, std::string_view) {
    if (kept >= n) return;
    append_utf8(out, c);
    ++kept;
  });
  return out;
}

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_uppercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string digits_only(std::string_view s) {
  std::string out;
  for (char ch : s)
    if (ch >= '0' && ch <= '9') out += ch;
  return out;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

// 1572864 bytes give "1.5 MiB".
std::string format_mib(std::uint64_t bytes) {
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / 1048576.0);
}

}  // namespace carrivo::text
