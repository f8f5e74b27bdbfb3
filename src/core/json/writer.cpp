/*
 * Appends JSON strings and integers to the end of a caller's buffer; commas, colons and brackets
 * are left to the caller.
 */
#include "core/json/writer.hpp"

#include <unicode/utf8.h>

#include <charconv>

namespace carrivo::json {

// Plain bytes are copied in runs, broken only where an escape is needed. `s` must not view into
// `out`, whose buffer may move as it grows.
bool append_string(std::string& out, std::string_view s) {
  const std::size_t rollback = out.size();
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::size_t n = s.size();
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = p[i];
    if (c >= 0x80) {
      std::int32_t cp = 0;
      // Moves i past the whole character, which stays in the current run; cp is negative for
      // malformed UTF-8.
      U8_NEXT(p, i, n, cp);
      if (cp < 0) {
        out.resize(rollback);
        return false;
      }
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    // For a"b this copies a, the escape follows, and run then starts at b.
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    run = ++i;
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
  return true;
}

void append_uint(std::string& out, std::uint64_t v) {
  // The longest values, unsigned or signed, take 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace carrivo::json
