#include "core/code/code.hpp"

#include <fmt/format.h>

#include "core/text/utf8.hpp"
#include "platform/random.hpp"

namespace carrivo::code {

std::string CodeError::message() const {
  switch (kind_) {
    case Kind::WrongLength:
      return fmt::format("the code must have 16 characters (got {})", count_);
    case Kind::InvalidCharacter:
      break;
  }
  return "the code contains a character that is not allowed";
}

namespace {

// The White_Space property of Unicode (a fixed, short list; kept here rather than pulling in a
// character database for one test).
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

int symbol_value(char c) {
  auto pos = kAlphabet.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

}  // namespace

Code code_from_random_bytes(std::span<const std::uint8_t, 10> random) {
  Code code;
  for (std::size_t k = 0; k < kCodeLength; ++k) {
    // Bits 5k .. 5k+4 counted from the most significant bit of the 80-bit number.
    unsigned value = 0;
    for (std::size_t j = 0; j < 5; ++j) {
      std::size_t bit = 5 * k + j;
      value = (value << 1) | ((random[bit / 8] >> (7 - bit % 8)) & 1u);
    }
    code.symbols_.data()[k] = static_cast<std::uint8_t>(kAlphabet[value]);
  }
  return code;
}

Code generate_code() {
  SecretArray<10> random;
  platform::os_random(random.span());
  return code_from_random_bytes(random.span());
}

std::string format_code(const Code& code) {
  std::string out;
  out.reserve(19);
  std::string_view text = code.text();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i > 0 && i % 4 == 0) out.push_back('-');
    out.push_back(text[i]);
  }
  return out;
}

std::expected<Code, CodeError> parse_code(std::string_view input) {
  Code code;  // the partial buffer; wiped by its release on every path
  std::size_t count = 0;
  std::size_t stored = 0;
  bool invalid = false;
  // An ill-formed UTF-8 sequence (overlong forms included, which could otherwise pass for a space,
  // '-' or a symbol) reads as U+FFFD, a character that is not allowed.
  text::for_each_char(input, [&](char32_t c, std::string_view) {
    if (c == '-' || is_white_space(c)) return;
    ++count;
    if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    int value = c < 0x80 ? symbol_value(static_cast<char>(c)) : -1;
    if (value < 0) {
      invalid = true;
      return;
    }
    if (stored < kCodeLength) code.symbols_.data()[stored++] = static_cast<std::uint8_t>(c);
  });
  if (invalid) return std::unexpected(CodeError::invalid_character());
  if (count != kCodeLength) return std::unexpected(CodeError::wrong_length(count));
  return code;
}

void drop_code(Code& code) noexcept { code.symbols_.wipe(); }

}  // namespace carrivo::code
