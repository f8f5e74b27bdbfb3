#include "core/git/output_text.hpp"

#include <gtest/gtest.h>

namespace carrivo::git {
namespace {

TEST(GitOutputText, SafePaths) {
  for (const char* good : {"a/b.txt", "x", ".github/workflows/ci.yml", "a/.gitignore", "dir/file.git"}) {
    EXPECT_TRUE(is_safe_git_path(good)) << good;
  }
  for (const char* bad : {"", "a//b", "/a", "a/", "a/./b", "a/../b", ".GIT/config", "sub/.Git", "a\\b", "C:x",
                          "a:b", ".", "..", ".git"}) {
    EXPECT_FALSE(is_safe_git_path(bad)) << bad;
  }
  EXPECT_FALSE(is_safe_git_path(std::string_view("a\0b", 3)));
}

TEST(GitOutputText, NulListsAndLines) {
  auto list = split_nul_list(std::string_view("a\0\0b\0", 5));
  EXPECT_EQ(list.texts, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(list.skipped, 0u);
  list = split_nul_list(std::string_view("\0ok\0bad\xff\0\xc3\xa9", 12));
  EXPECT_EQ(list.texts, (std::vector<std::string>{"ok", "\xc3\xa9"}));
  EXPECT_EQ(list.skipped, 1u);

  EXPECT_EQ(count_lines(""), 0u);
  EXPECT_EQ(count_lines("one\ntwo"), 2u);
  EXPECT_EQ(count_lines("one\r\ntwo\n"), 2u);
  EXPECT_EQ(first_line("\n  \r\n\t fatal: x \r\nnext"), "fatal: x");
  EXPECT_EQ(first_line(" \n\n"), std::nullopt);
}

TEST(GitOutputText, Base64KnownAnswers) {
  // RFC 4648 section 10.
  const std::pair<const char*, const char*> vectors[] = {{"", ""},         {"f", "Zg=="},     {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},  {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (auto [in, out] : vectors) EXPECT_EQ(tag_object_base64(in), out) << in;
  EXPECT_EQ(tag_object_base64(std::string_view("\xff\xfe\0", 3)), "//4A");
}

}  // namespace
}  // namespace carrivo::git
