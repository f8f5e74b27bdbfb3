// Pure functions on what git prints: lines, NUL-separated lists, tag objects as Base64, and the
// test that a path git printed may be stored and joined onto a repository folder.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace carrivo::git {

// Splits at line feeds, dropping a carriage return before each; a final line feed starts no line.
std::vector<std::string_view> split_lines(std::string_view text);

// The first line that is not blank, trimmed of white space; nothing when every line is blank.
std::optional<std::string> first_line(std::string_view text);

// Lines under the split above (0 for the empty text).
std::size_t count_lines(std::string_view text);

// Standard Base64 (RFC 4648) with "=" padding.
std::string tag_object_base64(std::string_view bytes);

struct NulList {
  std::vector<std::string> texts;  // the non-empty UTF-8 pieces, in order
  std::size_t skipped = 0;         // pieces that were not UTF-8
};
NulList split_nul_list(std::string_view bytes);

// False for an empty or absolute path, a NUL or backslash, ':' as second byte, and an empty, ".",
// ".." or ".git" (any letter case) component.
bool is_safe_git_path(std::string_view path);

}  // namespace carrivo::git
