// Character-by-character reading of UTF-8 text. An ill-formed sequence reads as one U+FFFD per
// maximal ill-formed part, so that nothing downstream ever sees or emits a broken sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace carrivo::text {

// Calls f(c, bytes) for every character in order: c is the scalar value (U+FFFD for ill-formed
// input), bytes the exact input bytes it came from.
template <class F>
void for_each_char(std::string_view s, F&& f) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t start = i;
    std::int32_t c = 0;
    U8_NEXT_OR_FFFD(p, i, n, c);
    f(static_cast<char32_t>(c), s.substr(start, i - start));
  }
}

// Appends the UTF-8 form of a scalar value.
inline void append_utf8(std::string& out, char32_t c) {
  std::uint8_t buf[4];
  std::size_t i = 0;
  U8_APPEND_UNSAFE(buf, i, c);
  out.append(reinterpret_cast<const char*>(buf), i);
}

// The text with every ill-formed sequence replaced by U+FFFD.
inline std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for_each_char(s, [&](char32_t c, std::string_view bytes) {
    if (c == 0xFFFD && bytes != "\xEF\xBF\xBD")
      append_utf8(out, c);
    else
      out.append(bytes);
  });
  return out;
}

// True when the text is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
inline bool is_valid_utf8(std::string_view s) {
  bool valid = true;
  for_each_char(s, [&](char32_t c, std::string_view bytes) {
    if (c == 0xFFFD && bytes != "\xEF\xBF\xBD") valid = false;
  });
  return valid;
}

// The text without Unicode white space (the White_Space property) at either end. An ill-formed
// sequence is not white space, so trimming stops there.
inline std::string_view trim_unicode_space(std::string_view s) {
  std::size_t pos = 0, begin = s.size(), end = s.size();
  bool seen = false;
  for_each_char(s, [&](char32_t c, std::string_view bytes) {
    if (!u_isUWhiteSpace(static_cast<UChar32>(c))) {
      if (!seen) begin = pos;
      seen = true;
      end = pos + bytes.size();
    }
    pos += bytes.size();
  });
  return s.substr(begin, end - begin);
}

}  // namespace carrivo::text
