/*
 * Checks the textual clean-up in both path styles on whichever system runs the test, then the
 * whole resolution against the real working directory.
 */
#include "cli/restore/target.hpp"

#include <gtest/gtest.h>

namespace carrivo::cli::restore_cmd {
namespace {

TEST(RestoreTarget, LexicalCleanUp) {
  using paths::PathStyle;
  struct Case {
    PathStyle style;
    std::string in, out;
  };
  // In "C:..\\x" no root follows the drive, yet the prefix alone is enough to drop the "..", and
  // the result stays relative to the drive.
  const std::vector<Case> cases = {
      {PathStyle::Posix, "/home/u/./a/../b", "/home/u/b"},
      {PathStyle::Posix, "/../x", "/x"},
      {PathStyle::Posix, "../../x", "../../x"},
      {PathStyle::Posix, "a/../../x", "../x"},
      {PathStyle::Posix, "./a/.", "a"},
      {PathStyle::Windows, "C:\\Users\\.\\me\\..\\you", "C:\\Users\\you"},
      {PathStyle::Windows, "C:\\..\\restore", "C:\\restore"},
      {PathStyle::Windows, "C:..\\x", "C:x"},
      {PathStyle::Windows, "\\\\srv\\share\\a\\..\\..\\b", "\\\\srv\\share\\b"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_target_text(c.in, c.style), c.out) << c.in;
}

TEST(RestoreTarget, RelativeTargetBecomesAbsolute) {
  auto cwd = platform::fs::current_dir();
  ASSERT_TRUE(cwd);
  EXPECT_EQ(resolve_target("x/./y/../z"), *cwd / "x" / "z");
}

}  // namespace
}  // namespace carrivo::cli::restore_cmd
