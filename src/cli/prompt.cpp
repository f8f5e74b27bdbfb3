#include "cli/prompt.hpp"

#include <cstdint>

#include "platform/console.hpp"

namespace carrivo::cli {

namespace {

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the UTF-8 sequence that starts with `lead`, 0 for a byte that cannot start one.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return static_cast<char32_t>(((b(0) & 0x1F) << 6) | (b(1) & 0x3F));
    case 3:
      return static_cast<char32_t>(((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F));
    default:
      return static_cast<char32_t>(((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                                   (b(3) & 0x3F));
  }
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = sequence_length(static_cast<unsigned char>(s[i]));
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    const char32_t c = decode_at(s, i, len);
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
        (c >= 0xD800 && c <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string_view trim_unicode_white(std::string_view s) {
  // From the front: step over whole characters.
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t len = sequence_length(static_cast<unsigned char>(s[start]));
    if (len == 0 || start + len > s.size() || !is_white(decode_at(s, start, len))) break;
    start += len;
  }
  // From the back: find the start of each last character.
  std::size_t end = s.size();
  while (end > start) {
    std::size_t lead = end - 1;
    while (lead > start && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    const std::size_t len = sequence_length(static_cast<unsigned char>(s[lead]));
    if (len != end - lead || !is_white(decode_at(s, lead, len))) break;
    end = lead;
  }
  return s.substr(start, end - start);
}

PromptResult prompt_line_with(std::string_view question, const TextWriter& write, const LineReader& read) {
  write(question);
  auto line = read();
  if (!line) return std::unexpected(Error::context("cannot read from the terminal", line.error()));
  if (!line->has_value()) return std::optional<std::string>{};
  if (!is_valid_utf8(**line))
    return std::unexpected(
        Error::context("cannot read from the terminal", Error::msg("stream did not contain valid UTF-8")));
  return std::optional<std::string>{std::string(trim_unicode_white(**line))};
}

PromptResult prompt_line(std::string_view question) {
  return prompt_line_with(
      question,
      [](std::string_view q) {
        platform::console::write_stdout(q);
        platform::console::flush_stdout();
      },
      [] { return platform::console::read_stdin_line(); });
}

}  // namespace carrivo::cli
