/*
 * Runs tables of paths through check_stored_path and check_windows_name and compares the exact
 * reason text, so rewording a reason breaks these tests. Where a path breaks several rules, its
 * expected reason also fixes which rule is tried first. Both tables share the Case type, and a
 * last test covers the order of the name rules within and across components.
 */
#include "core/paths/stored_path.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace carrivo::paths {
namespace {

// The path is a std::string so that it can hold a NUL: std::string("a\0b", 3) keeps three bytes,
// where a bare literal would end at "a".
struct Case {
  std::string path;
  const char* reason;  // nullptr: passes
};

TEST(StoredPath, Table) {
  // "/a" with a NUL after it expects the NUL reason, so that rule comes before the absolute one.
  // "a/b/./.." expects "'.'": components are judged from the left.
  const std::vector<Case> cases = {
      {"", "empty path"},
      {std::string("a\0b", 3), "NUL in path"},
      {std::string("/a\0", 3), "NUL in path"},
      {"/a", "absolute path"},
      {"a//b", "empty path component"},
      {"a/", "empty path component"},
      {"a/./b", "'.' component"},
      {".", "'.' component"},
      {"a/../b", "'..' component"},
      {"..", "'..' component"},
      {"a/b/./..", "'.' component"},
      {"...", nullptr},
      {".hidden/x", nullptr},
      {"a/b c/d.txt", nullptr},
      {"a\\..\\b", nullptr},  // a backslash is the name check's business
  };
  for (const auto& c : cases) {
    const Reason r = check_stored_path(c.path);
    if (c.reason)
      EXPECT_EQ(r, std::string_view(c.reason)) << c.path;
    else
      EXPECT_FALSE(r.has_value()) << c.path << ": " << *r;
  }
}

TEST(WindowsName, Table) {
  constexpr const char* kDevice = "reserved Windows device name";
  constexpr const char* kEnds = "name ends with '.' or space (not allowed on Windows)";
  constexpr const char* kChar = "character not allowed on Windows in name";
  // A drive letter is one letter and a colon at the start of the path: "a:b" is one, while "ab:c",
  // "1:x" and "a/b:c" fall to the forbidden characters. "con .txt" is a device because the space
  // is inside the name, but "nul " fails earlier on its last space.
  const std::vector<Case> cases = {
      {"con", kDevice},
      {"Con.txt", kDevice},
      {"aux.tar.gz", kDevice},
      {"CONOUT$.log", kDevice},
      {"conin$", kDevice},
      {"com1", kDevice},
      {"LPT9.txt", kDevice},
      {"com0", kDevice},
      {"con .txt", kDevice},
      {"lpt\xc2\xb9", kDevice},
      {"COM\xc2\xb2.x", kDevice},
      {"Lpt\xc2\xb3", kDevice},
      {"PRN", kDevice},
      {"dir/con/x", kDevice},
      {"nul ", kEnds},
      {"console", nullptr},
      {"com10", nullptr},
      {"com", nullptr},
      {"lpt.txt", nullptr},
      {"xcon", nullptr},
      {"con_", nullptr},
      {"com\xc2\xb9\xc2\xb9", nullptr},
      {"com\xc2\xb4", nullptr},
      {".con", nullptr},
      {"a:b", "drive letter in name"},
      {"Z:", "drive letter in name"},
      {"ab:c", kChar},
      {"1:x", kChar},
      {"a/b:c", kChar},
      {"a\"b", kChar},
      {"a*", kChar},
      {"a<b", kChar},
      {"a>b", kChar},
      {"a?b", kChar},
      {"a|b", kChar},
      {"name.", kEnds},
      {"name ", kEnds},
      {"dir./x", kEnds},
      {".gitignore", nullptr},
      {"a.b", nullptr},
      {"a\tb", "control character in name"},
      {"a\x7f", "control character in name"},
      {"a/\xc2\x85", "control character in name"},
      {"x\\*", "backslash in name"},
      {"a\\b", "backslash in name"},
      {"\xe5\x90\x8d\xe5\x89\x8d/\xc3\xa9t\xc3\xa9.txt", nullptr},
      {std::string(300, 'n'), nullptr},
  };
  for (const auto& c : cases) {
    const Reason r = check_windows_name(c.path);
    if (c.reason)
      EXPECT_EQ(r, std::string_view(c.reason)) << c.path;
    else
      EXPECT_FALSE(r.has_value()) << c.path << ": " << *r;
  }
  // Length is no rule in either check.
  EXPECT_FALSE(check_stored_path(std::string(300, 'n')).has_value());
}

TEST(WindowsName, RulesInOrderWithinAComponent) {
  // '*' is tried before the trailing dot, the trailing space before the device stem.
  EXPECT_EQ(check_windows_name("con*."), "character not allowed on Windows in name");
  EXPECT_EQ(check_windows_name("aux."), "name ends with '.' or space (not allowed on Windows)");
  // An earlier component is judged whole before a later one.
  EXPECT_EQ(check_windows_name("con/a*"), "reserved Windows device name");
  // On its own, "con" would give the device reason.
  EXPECT_EQ(check_windows_name("a./con"), "name ends with '.' or space (not allowed on Windows)");
}

}  // namespace
}  // namespace carrivo::paths
