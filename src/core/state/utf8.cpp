/*
 * Checks and trims UTF-8 text scalar by scalar. Both public functions rest on decode_utf8, so they
 * agree on what a valid scalar is. Trimming returns a view into the caller's text, which must
 * outlive it.
 */
#include "core/state/utf8.hpp"

#include <cstddef>

namespace carrivo::state {

namespace {

// Decodes one UTF-8 scalar at `i`; false when the bytes there are not a valid sequence.
bool decode_utf8(std::string_view s, std::size_t i, char32_t& cp, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    len = 1;
    return true;
  }
  std::size_t n = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (i + n > s.size()) return false;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum refuses overlong forms: C0 80 decodes to 0, below 0x80. ED A0 80 gives U+D800 and
  // fails as a surrogate.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  len = n;
  return true;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t len = 0;
    if (!decode_utf8(s, i, cp, len)) return false;
    i += len;
  }
  return true;
}

std::string_view trim_unicode_space(std::string_view s) {
  // Leading: walk forward scalar by scalar.
  std::size_t b = 0;
  while (b < s.size()) {
    char32_t cp = 0;
    std::size_t len = 0;
    if (!decode_utf8(s, b, cp, len) || !is_unicode_space(cp)) break;
    b += len;
  }
  // Trailing: find the start of each last scalar.
  std::size_t e = s.size();
  while (e > b) {
    // Steps back over at most three continuation bytes; from the end of E3 80 80 (U+3000) it takes
    // two steps.
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) --start;
    char32_t cp = 0;
    std::size_t len = 0;
    // The scalar must end exactly at e. For a space followed by a stray 80, the decode covers only
    // the space, so trimming stops and keeps both.
    if (!decode_utf8(s, start, cp, len) || start + len != e || !is_unicode_space(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

}  // namespace carrivo::state
