/*
 * Checks '/'-separated relative paths, as text alone, before they are used as stored names. Both
 * checks look at the whole path first and then at its components, and return the first reason
 * found or nothing when the path passes. check_stored_path covers the path's shape,
 * check_windows_name the names that Windows cannot hold; the second passes over empty components,
 * so it does not replace the first.
 */
#include "core/paths/stored_path.hpp"

#include <string>

#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace carrivo::paths {

namespace {

template <class F>
Reason for_each_component(std::string_view path, F&& f) {
  for (const std::string_view comp : split_stored_path(path))
    if (Reason r = f(comp)) return r;
  return std::nullopt;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

Reason check_stored_path(std::string_view path) {
  // Must come before front(), which needs at least one character.
  if (path.empty()) return "empty path";
  if (path.find('\0') != std::string_view::npos) return "NUL in path";
  if (path.front() == '/') return "absolute path";
  return for_each_component(path, [](std::string_view c) -> Reason {
    if (c.empty()) return "empty path component";
    if (c == ".") return "'.' component";
    if (c == "..") return "'..' component";
    return std::nullopt;
  });
}

bool is_reserved_device_stem(std::string_view component) {
  // Everything from the first dot on is ignored, then trailing spaces: "nul.txt" and "con .log"
  // are both reserved, while ".con" has an empty stem and is not.
  std::string_view stem = component.substr(0, component.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  if (stem.empty()) return false;
  const std::string up = text::ascii_uppercase(stem);
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL" || up == "CONIN$" || up == "CONOUT$")
    return true;
  if (!up.starts_with("COM") && !up.starts_with("LPT")) return false;
  // Exactly four characters: the fourth is a digit or a superscript 1, 2 or 3 (two UTF-8 bytes).
  const std::string_view rest = std::string_view(up).substr(3);
  // COM1 leaves "1" and matches; COM10 leaves "10" and COM leaves nothing, so neither is reserved.
  if (rest.size() == 1) return rest[0] >= '0' && rest[0] <= '9';
  return rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3";
}

Reason check_windows_name(std::string_view path) {
  bool control = false;
  text::for_each_char(path,
                      [&](char32_t c, std::string_view) { control = control || text::is_control_char(c); });
  if (control) return "control character in name";
  if (path.find('\\') != std::string_view::npos) return "backslash in name";
  // Tested before the components, where the colon in "c:x" would only give the general message
  // about characters.
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') return "drive letter in name";
  return for_each_component(path, [](std::string_view c) -> Reason {
    // back() below needs a non-empty text.
    if (c.empty()) return std::nullopt;
    if (c.find_first_of("\"*:<>?|") != std::string_view::npos)
      return "character not allowed on Windows in name";
    if (c.back() == '.' || c.back() == ' ') return "name ends with '.' or space (not allowed on Windows)";
    if (is_reserved_device_stem(c)) return "reserved Windows device name";
    return std::nullopt;
  });
}

// Keeps empty parts, which check_stored_path relies on to refuse "a//b" and "a/": n slashes give n
// + 1 parts, and an empty text gives one empty part. The views point into s.
std::vector<std::string_view> split_stored_path(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace carrivo::paths
