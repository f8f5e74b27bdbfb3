#include "cli/prompt.hpp"

#include <algorithm>

#include <unicode/uchar.h>

#include "core/text/utf8.hpp"

#include "platform/console.hpp"

namespace carrivo::cli {

namespace {

bool is_white(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

}  // namespace

bool is_valid_utf8(std::string_view s) {
  bool ok = true;
  text::for_each_char(s, [&](char32_t c, std::string_view bytes) {
    if (c == 0xFFFD && bytes != "\xEF\xBF\xBD") ok = false;
  });
  return ok;
}

std::string_view trim_unicode_white(std::string_view s) {
  std::size_t start = s.size();
  std::size_t end = 0;
  std::size_t at = 0;
  text::for_each_char(s, [&](char32_t c, std::string_view bytes) {
    if (!is_white(c)) {
      start = std::min(start, at);
      end = at + bytes.size();
    }
    at += bytes.size();
  });
  return start >= end ? std::string_view{} : s.substr(start, end - start);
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
