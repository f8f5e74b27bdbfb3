/*
 * Cuts git's raw output into lines and lists, encodes bytes as base64 and judges paths, all
 * without running git. The splitters take pieces off the front until nothing is left, so a
 * separator at the very end adds no empty piece. split_lines returns views into the caller's text,
 * which must outlive them, while first_line and split_nul_list return copies.
 */
#include "core/git/output_text.hpp"

#include <sodium.h>

#include "core/paths/stored_path.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace carrivo::git {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A '\r' is dropped only in front of '\n': "a\r\nb\r" gives "a" and "b\r".
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  return lines;
}

std::optional<std::string> first_line(std::string_view text) {
  for (std::string_view line : split_lines(text)) {
    std::string_view t = text::trim_unicode_space(line);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

std::size_t count_lines(std::string_view text) { return split_lines(text).size(); }

std::string tag_object_base64(std::string_view bytes) {
  if (bytes.empty()) return {};
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  // The length includes the terminating NUL: 3 bytes need 4 + 1 = 5, cut back to 4 at the end.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    kVariant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

NulList split_nul_list(std::string_view bytes) {
  NulList list;
  while (!bytes.empty()) {
    const std::size_t nul = bytes.find('\0');
    std::string_view piece = bytes.substr(0, nul);
    bytes = nul == std::string_view::npos ? std::string_view{} : bytes.substr(nul + 1);
    // Empty pieces are passed over without counting as skipped.
    if (piece.empty()) continue;
    if (text::is_valid_utf8(piece)) {
      list.texts.emplace_back(piece);
    } else {
      ++list.skipped;
    }
  }
  return list;
}

bool is_safe_git_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
  // Refuses a drive prefix such as "C:", and with it any other path whose second byte is a colon.
  if (path.size() > 1 && path[1] == ':') return false;
  for (const std::string_view c : paths::split_stored_path(path)) {
    // Whole parts are compared, so a name that merely contains dots, such as "a..b", passes.
    if (c.empty() || c == "." || c == "..") return false;
    // Case is ignored because on a case-insensitive file system ".GIT" is the repository's own
    // folder.
    if (text::iequals_ascii(c, ".git")) return false;
  }
  return true;
}

}  // namespace carrivo::git
