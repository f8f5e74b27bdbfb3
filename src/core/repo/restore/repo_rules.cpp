/*
 * Judges strings from their text alone and keeps no state between calls. The branch, upstream and
 * remote checks start from the general ref check and narrow it, while the Windows device-name test
 * serves both ref components and folder names. A URL is first searched for refused characters,
 * then split by its form, and the host part of a scheme URL goes to the authority check. The
 * yes/no functions answer true for acceptable input, but the two that return a reason answer with
 * nothing when the input is acceptable.
 */
#include "core/repo/restore/repo_rules.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

#include <unicode/uchar.h>

#include "core/paths/stored_path.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace carrivo::repo {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }


// The result is a view into the caller's text, and it is empty when every character is dropped.
std::string_view drop_trailing(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// The walk goes on after a match, so the result is collected in a flag. The predicate is a plain
// function pointer, so a lambda passed here cannot capture.
bool any_char(std::string_view s, bool (*pred)(char32_t)) {
  bool found = false;
  text::for_each_char(s, [&](char32_t c, std::string_view) {
    if (pred(c)) found = true;
  });
  return found;
}

// Git gives '^', '~' and ':' a meaning in revision expressions, and '*', '?' and '[' in patterns.
bool refused_in_ref(char32_t c) {
  if (text::is_control_char(c)) return true;
  switch (c) {
    case ' ': case '*': case ':': case '?': case '[': case '\\': case '^': case '~': return true;
    default: return false;
  }
}

// Letters, digits, '-', '.', '_' only (the user and host parts of the accepted URL forms).
bool is_plain_name(std::string_view s) {
  // An empty string passes all_of, so callers test for emptiness themselves.
  return std::all_of(s.begin(), s.end(), [](char c) {
    return is_ascii_alpha(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '_';
  });
}

bool is_absolute_local_path(std::string_view url) {
  // A drive with a root (C:\ or C:/), or a share (\\server\share); and whatever this system's own
  // path grammar calls absolute, so that a local remote on Linux can be named too.
  if (url.size() >= 3 && is_ascii_alpha(url[0]) && url[1] == ':' && (url[2] == '\\' || url[2] == '/'))
    return true;
  // The third character must differ from the separator, so a share needs a server name right after
  // its two slashes.
  if (url.size() >= 3 && (url[0] == '\\' || url[0] == '/') && url[1] == url[0] && url[2] != url[0])
    return true;
  return std::filesystem::path(url).is_absolute();
}

}  // namespace

bool is_object_id(std::string_view s) {
  return (s.size() == 40 || s.size() == 64) && std::all_of(s.begin(), s.end(), is_hex);
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view s) {
  std::vector<std::uint8_t> out;
  // Four characters give three bytes, and the extra 3 covers an unfinished last group, so the
  // vector does not grow again.
  out.reserve(s.size() / 4 * 3 + 3);
  std::uint32_t buffer = 0;
  // Counts the bits in buffer not yet written out. For "aGVs" the values are 26, 6, 21 and 44:
  // after the second, 26*64+6 = 1670 holds 12 bits, 1670 >> 4 = 104 ('h') goes out and 4 bits
  // stay. The next two give 'e' and 'l', and 0 bits remain.
  int bits = 0;
  bool padding_seen = false;
  for (const char ch : s) {
    int value = -1;
    if (ch >= 'A' && ch <= 'Z') value = ch - 'A';
    else if (ch >= 'a' && ch <= 'z') value = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9') value = ch - '0' + 52;
    else if (ch == '+') value = 62;
    else if (ch == '/') value = 63;
    else if (ch == '=') {
      // Padding is only noted, not counted. White space may still follow it, but a further value
      // character ends the decoding with nothing.
      padding_seen = true;
      continue;
    } else if (ch == '\t' || ch == '\n' || ch == '\r' || ch == ' ') {
      continue;
    } else {
      return std::nullopt;
    }
    if (padding_seen) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
    }
    // Keeps just the bits not yet written; with bits at 0 the mask is 0 and the buffer is cleared.
    buffer &= (1u << bits) - 1;
  }
  return out;
}

bool is_valid_ref_name(std::string_view name) {
  // The limit counts bytes, not characters. The emptiness test must come first, because front()
  // and back() below need a character.
  if (name.empty() || name.size() > 255) return false;
  if (name.front() == '-' || name.front() == '/') return false;
  if (name.back() == '.' || name.back() == '/') return false;
  // Git reads a lone "@" as HEAD; "@foo" stays allowed.
  if (name == "@") return false;
  for (std::string_view bad : {"..", "//", "@{"})
    if (name.find(bad) != std::string_view::npos) return false;
  if (any_char(name, refused_in_ref)) return false;
  bool ok = true;
  // These rules hold for each component, so "a/.hidden" and "x.lock/y" are refused too. The empty
  // test has to precede front().
  for (const std::string_view c : paths::split_stored_path(name)) {
    if (c.empty() || c.front() == '.' || c.ends_with(".lock")) ok = false;
  }
  return ok;
}

bool is_valid_branch_name(std::string_view name) { return is_valid_ref_name(name) && name != "HEAD"; }

// Git can store a ref as a file of the same path, so each component has to work as a file name.
// Empty components pass here; callers in this code pair this with is_valid_ref_name, which refuses
// them.
bool is_windows_safe_ref_path(std::string_view name) {
  bool ok = true;
  for (const std::string_view c : paths::split_stored_path(name)) {
    if (!c.empty() && (c.back() == '.' || c.back() == ' ')) ok = false;
    if (is_reserved_device_name(c)) ok = false;
    // The other characters Windows forbids in file names, such as '*', '?' and ':', are already
    // refused by the ref check.
    if (c.find_first_of("\"<>|") != std::string_view::npos) ok = false;
  }
  return ok;
}

bool is_valid_upstream(std::string_view name) {
  return is_valid_ref_name(name) && is_windows_safe_ref_path(name);
}

bool is_valid_remote_name(std::string_view name) {
  return is_valid_ref_name(name) && is_windows_safe_ref_path(name) &&
         name.find('/') == std::string_view::npos && name.size() <= 100;
}

bool is_reserved_device_name(std::string_view component) {
  // Without a '.', find gives npos and the whole component is the stem. "aux.txt" gives "aux",
  // while ".txt" gives an empty stem and is not reserved.
  std::string_view stem = component.substr(0, component.find('.'));
  stem = drop_trailing(stem, " .");
  if (stem.empty()) return false;
  const std::string upper = text::ascii_uppercase(stem);
  for (std::string_view n : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (upper == n) return true;
  // A three-byte prefix and at least one more byte are needed below, so shorter names leave here.
  if (upper.size() < 4) return false;
  const std::string_view prefix(upper.data(), 3);
  if (prefix != "COM" && prefix != "LPT") return false;
  const std::string_view rest(upper.data() + 3, upper.size() - 3);
  // Exactly one digit counts, so "com1" is reserved and "com10" is not.
  if (rest.size() == 1 && is_ascii_digit(rest[0])) return true;
  // The superscript digits one, two and three (U+00B9, U+00B2, U+00B3).
  return rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3";
}

std::optional<std::string_view> check_repo_folder_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return "unsafe folder name";
  // The length 3 is needed because the set starts with a NUL, which would otherwise end the
  // literal at once and leave nothing to search for.
  if (name.find_first_of(std::string_view("\0/\\", 3)) != std::string_view::npos)
    return "the folder name is not a single path component";
  if (name.find(':') != std::string_view::npos) return "':' in the folder name";
  if (any_char(name, [](char32_t c) { return text::is_control_char(c); }))
    return "control character in the folder name";
  if (name.back() == '.' || name.back() == ' ') return "the folder name ends with '.' or space";
  if (is_git_dir_spelling(name)) return "the folder name is a spelling of .git";
  if (is_reserved_device_name(name)) return "reserved device name";
  return std::nullopt;
}

std::optional<std::string_view> check_repo_relative_path(std::string_view path) {
  // The general path and Windows-name checks come first and their reasons pass through unchanged,
  // so the .git reason appears only for a path that is otherwise acceptable.
  if (auto r = paths::check_stored_path(path)) return r;
  if (auto r = paths::check_windows_name(path)) return r;
  bool git_dir = false;
  for (const std::string_view c : paths::split_stored_path(path)) {
    if (is_git_dir_spelling(c)) git_dir = true;
  }
  if (git_dir) return "'.git' component";
  return std::nullopt;
}

bool is_acceptable_remote_url(std::string_view url, bool local_allowed) {
  // A leading '-' could be taken for an option on a git command line.
  if (url.empty() || url.size() > 2048 || url.front() == '-') return false;
  bool bad = false;
  text::for_each_char(url, [&](char32_t c, std::string_view) {
    if (text::is_control_char(c) || u_isUWhiteSpace(static_cast<UChar32>(c))) bad = true;
    if (c == '\\' && !local_allowed) bad = true;
  });
  if (bad) return false;
  // Placed after the character checks, so local remotes must pass those as well.
  if (local_allowed && (url.starts_with("file://") || is_absolute_local_path(url))) return true;

  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) {
    // user@host:path
    if (url.find("::") != std::string_view::npos) return false;
    const std::size_t at = url.find('@');
    if (at == std::string_view::npos) return false;
    const std::string_view user = url.substr(0, at);
    if (user.empty() || user.front() == '-' || !is_plain_name(user)) return false;
    const std::string_view rest = url.substr(at + 1);
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view host = rest.substr(0, colon);
    const std::string_view path = rest.substr(colon + 1);
    if (host.empty() || host.front() == '-' || !is_plain_name(host)) return false;
    return !path.empty() && path.front() != '-';
  }
  const std::string scheme = text::ascii_lowercase(url.substr(0, sep));
  if (scheme != "ssh" && scheme != "git" && scheme != "http" && scheme != "https") return false;
  std::string_view after = url.substr(sep + 3);
  // When no '/', '?' or '#' follows, the whole rest is the authority.
  return is_acceptable_url_authority(after.substr(0, after.find_first_of("/?#")));
}

bool is_acceptable_url_authority(std::string_view authority) {
  std::string_view host = authority;
  // The last '@' ends the user part, so an earlier one belongs to the user part and cannot pose as
  // the start of the host.
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    host = authority.substr(at + 1);
    if (host.empty()) return false;
    if (at > 0 && authority.front() == '-') return false;
  }
  if (host.empty() || host.front() == '-') return false;
  if (host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view inside = host.substr(1, close - 1);
    if (!std::all_of(inside.begin(), inside.end(), [](char c) { return is_hex(c) || c == '.' || c == ':'; }))
      return false;
    // After the bracket only the end or a port may follow: "[2001:db8::1]:8443" passes and
    // "[::1]x" does not.
    return close + 1 == host.size() || host[close + 1] == ':';
  }
  const std::string_view name = host.substr(0, host.find(':'));
  return !name.empty() && is_plain_name(name);
}

}  // namespace carrivo::repo
