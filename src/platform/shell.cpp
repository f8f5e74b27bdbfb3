// Plain text code for both shells, so that each form is tested on every system.
#include "platform/shell.hpp"

namespace carrivo::platform::shell {

std::string quote_posix(std::string_view arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::optional<std::string> quote_windows(std::string_view arg) {
  for (std::size_t i = 0; i < arg.size(); ++i) {
    const auto c = static_cast<unsigned char>(arg[i]);
    if (c < 0x20 || c == 0x7F) return std::nullopt;
    if (c == '"' || c == '%' || c == '!' || c == '$' || c == '`') return std::nullopt;
    // U+0080 to U+009F (C2 80..9F), and U+2018 to U+201E (E2 80 98..9E), which PowerShell reads
    // as quotes.
    if (c == 0xC2 && i + 1 < arg.size() && static_cast<unsigned char>(arg[i + 1]) <= 0x9F) return std::nullopt;
    if (c == 0xE2 && i + 2 < arg.size() && static_cast<unsigned char>(arg[i + 1]) == 0x80) {
      const auto third = static_cast<unsigned char>(arg[i + 2]);
      if (third >= 0x98 && third <= 0x9E) return std::nullopt;
    }
  }
  std::string out = "\"";
  out += arg;
  // A final backslash would escape the closing quote for a program reading its command line.
  std::size_t trailing = 0;
  while (trailing < arg.size() && arg[arg.size() - 1 - trailing] == '\\') ++trailing;
  out.append(trailing, '\\');
  out += '"';
  return out;
}

std::optional<std::string> quote(std::string_view arg) {
#ifdef _WIN32
  return quote_windows(arg);
#else
  return quote_posix(arg);
#endif
}

}  // namespace carrivo::platform::shell
