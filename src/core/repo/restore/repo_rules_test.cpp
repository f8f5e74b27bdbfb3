/*
 * Feeds tables of accepted and refused strings to the rules for ids, Base64, refs, folder names,
 * paths and remote URLs. Many rows sit just inside or outside a limit or differ from an accepted
 * form in one detail. The helpers private to the implementation and the authority check are
 * reached only through the public functions that call them.
 */
#include "core/repo/restore/repo_rules.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/env.hpp"

namespace carrivo::repo {
namespace {

// Owns its string, so rows built at run time, such as one of 255 repeated letters, live as long as
// the table.
struct NameCase {
  std::string name;
  bool expected;
};

TEST(RepoRules, ObjectIds) {
  const std::string hex40(40, 'A');
  // Lengths on both sides of 40 and one below 64 fix the sizes. The row ending in "g" has the
  // right length and fails on that digit alone.
  const NameCase cases[] = {
      {hex40, true},
      {std::string(64, 'f'), true},
      {std::string(39, 'a'), false},
      {std::string(41, 'a'), false},
      {std::string(39, 'a') + "g", false},
      {std::string(63, '0'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_object_id(c.name), c.expected) << c.name;
}

TEST(RepoRules, Base64) {
  // Turns the bytes into text for comparison but keeps failure apart from an empty result: ""
  // decodes to "", not to nothing.
  auto text = [](std::string_view s) -> std::optional<std::string> {
    auto b = decode_base64(s);
    if (!b) return std::nullopt;
    return std::string(b->begin(), b->end());
  };
  // The line break after '=' is accepted because white space is skipped before the rule about
  // values after padding applies.
  EXPECT_EQ(text("b2JqZWN0IGFi\nY2Q=\r\n"), "object abcd");
  EXPECT_EQ(text("aGVs bG8="), "hello");
  EXPECT_EQ(text("aGVsbG8"), "hello");  // padding left off
  EXPECT_EQ(text(""), "");
  // '-' and '_' are the digits of the URL-safe Base64 alphabet, which is not accepted.
  EXPECT_EQ(text("aGV-bG8="), std::nullopt);
  EXPECT_EQ(text("aGV_bG8="), std::nullopt);
  EXPECT_EQ(text("aGU=bG8="), std::nullopt);  // a value after '='
}

TEST(RepoRules, RefNames) {
  // The rows of 255 and 256 letters fix the length limit. The last row holds one control character
  // in two bytes, which is found only when the text is decoded. Its literal is split so that the
  // "b" is not read as another hexadecimal digit.
  const NameCase cases[] = {
      {"main", true},
      {"feature/login", true},
      {"@foo", true},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {"", false},
      {"topic.lock", false},
      {"a/.hidden", false},
      {"a//b", false},
      {"a..b", false},
      {"@", false},
      {"a@{b", false},
      {"a/", false},
      {"/a", false},
      {"-a", false},
      {"a.", false},
      {"a\tb", false},
      {"a b", false},
      {"a~1", false},
      {"a^", false},
      {"a:b", false},
      {"a?", false},
      {"a[b", false},
      {"a\\b", false},
      {"a*", false},
      {"a\xC2\x85" "b", false},  // U+0085, a C1 control
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_ref_name(c.name), c.expected) << c.name;
  EXPECT_FALSE(is_valid_branch_name("HEAD"));
  EXPECT_TRUE(is_valid_branch_name("head"));
}

TEST(RepoRules, WindowsSafeRefPaths) {
  // "CONSOLE" and "com10" begin like device names but must pass, since the whole stem is compared.
  const NameCase cases[] = {
      {"feature/aux", false},
      {"feature/aux.txt", false},
      {"feature/Nul", false},
      {"com1", false},
      {"lpt\xC2\xB9", false},
      {"a./b", false},
      {"a /b", false},
      {"a|b", false},
      {"a\"b", false},
      {"a<b", false},
      {"CONSOLE", true},
      {"com10", true},
      {"feature/x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_windows_safe_ref_path(c.name), c.expected) << c.name;
}

TEST(RepoRules, RemoteNamesAndUpstreams) {
  EXPECT_TRUE(is_valid_remote_name("origin"));
  EXPECT_FALSE(is_valid_remote_name("a/b"));
  // One byte over the limit is refused, and the next line shows that exactly 100 pass.
  EXPECT_FALSE(is_valid_remote_name(std::string(101, 'r')));
  EXPECT_TRUE(is_valid_remote_name(std::string(100, 'r')));
  // Acceptable as a ref name, so the refusal comes from the Windows rule.
  EXPECT_FALSE(is_valid_remote_name("con"));
  EXPECT_TRUE(is_valid_upstream("origin/main"));
  EXPECT_FALSE(is_valid_upstream("origin/aux"));
}

TEST(RepoRules, GitDirSpellings) {
  // "git~1" has the shape of a Windows short name for .git. Without a digit, or with a letter
  // after it, the name is ordinary. Letter case and trailing dots and spaces make no difference.
  const NameCase cases[] = {
      {".git", true},    {".GIT", true},     {".git. .", true}, {"git~1", true},
      {"GIT~12", true},  {"git~", false},    {".gitx", false},  {"git~1a", false},
      {"...", false},    {"git", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_git_dir_spelling(c.name), c.expected) << c.name;
}

TEST(RepoRules, FolderNames) {
  struct Case {
    std::string name;
    std::optional<std::string_view> reason;
  };
  // The expected reasons also fix the order of the checks: ".." ends with a dot but must be
  // reported as unsafe. The NUL row needs its explicit length, or the string would end after "a".
  const Case cases[] = {
      {"app", std::nullopt},
      {"", "unsafe folder name"},
      {".", "unsafe folder name"},
      {"..", "unsafe folder name"},
      {"a/b", "the folder name is not a single path component"},
      {"a\\b", "the folder name is not a single path component"},
      {std::string("a\0b", 3), "the folder name is not a single path component"},
      {"a:b", "':' in the folder name"},
      {"a\x1b" "b", "control character in the folder name"},
      {"app.", "the folder name ends with '.' or space"},
      {"app ", "the folder name ends with '.' or space"},
      {"GIT~1", "the folder name is a spelling of .git"},
      {".Git", "the folder name is a spelling of .git"},
      {"NUL.txt", "reserved device name"},
      {"a*b", std::nullopt},  // left to the Windows-name check of the caller
  };
  for (const auto& c : cases) EXPECT_EQ(check_repo_folder_name(c.name), c.reason) << c.name;
}

TEST(RepoRules, RelativePaths) {
  struct Case {
    std::string path;
    std::optional<std::string_view> reason;
  };
  // ".gitignore" and ".github" must pass, because a component is compared as a whole and not by
  // its beginning.
  const Case cases[] = {
      {"src/main.c", std::nullopt},
      {"a/.gitignore", std::nullopt},
      {"a/.github/x", std::nullopt},
      {"a/.GiT/config", "'.git' component"},
      {"a/git~2/x", "'.git' component"},
      {".git", "'.git' component"},
      {"/etc/passwd", "absolute path"},
      {"a/../b", "'..' component"},
      {"", "empty path"},
      {"a\\b", "backslash in name"},
      {"C:x", "drive letter in name"},
      {"a/aux", "reserved Windows device name"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_repo_relative_path(c.path), c.reason) << c.path;
}

TEST(RemoteUrls, AcceptedAndRefusedForms) {
  const NameCase cases[] = {
      {"https://example.com/team/app.git", true},
      {"ssh://git@example.com:2222/team/app.git", true},
      {"git@example.com:team/app.git", true},
      {"https://[2001:db8::1]:8443/app.git", true},
      {"HTTP://example.com/app", true},
      {"git://example.com/app", true},
      {"https://u:p@example.com/app", true},
      {"ext::sh -c touch% /tmp/x", false},
      {"ext::ssh", false},
      {"-uhttps://x", false},
      {"git@example.com:-oProxyCommand=x", false},
      {"git+ssh://example.com/app", false},
      {"https://exa mple.com/app", false},
      {"https://-oProxy/app", false},
      {"https://[::1x]/app", false},
      {"https://[::1]x/app", false},
      {"C:\\repos\\app", false},
      {"file:///srv/app.git", false},
      {"/srv/app.git", false},
      {"example.com:app", false},
      {"git@exa_mple.com:", false},
      {"", false},
      {std::string("https://example.com/") + std::string(2030, 'a'), false},
      {"https://example.com/a\x7f", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_acceptable_remote_url(c.name, false), c.expected) << c.name;
    // Allowing local remotes lets no other form through.
    if (!c.name.starts_with("file://") && !c.name.starts_with("/") && !c.name.starts_with("C:")) {
      // The prefixes left out are the local forms, whose answer may change with the flag. For
      // "/srv/app.git" it also depends on what the running system calls an absolute path.
      EXPECT_EQ(is_acceptable_remote_url(c.name, true), c.expected) << c.name;
    }
  }
}

TEST(RemoteUrls, LocalRemotesOnlyWhenAllowed) {
  EXPECT_FALSE(is_acceptable_remote_url("file:///srv/app.git", false));
  EXPECT_FALSE(is_acceptable_remote_url("C:\\repos\\app", false));
  EXPECT_FALSE(is_acceptable_remote_url("\\\\server\\share\\app", false));
  EXPECT_TRUE(is_acceptable_remote_url("file:///srv/app.git", true));
  EXPECT_TRUE(is_acceptable_remote_url("C:\\repos\\app", true));
  EXPECT_TRUE(is_acceptable_remote_url("\\\\server\\share\\app", true));
  EXPECT_FALSE(is_acceptable_remote_url("FILE:///srv/app.git", true));  // letter case as written
  // The flag lets the backslash through, but the path is not absolute and has neither "://" nor
  // '@', so no form fits.
  EXPECT_FALSE(is_acceptable_remote_url("repos\\app", true));            // relative
}

}  // namespace
}  // namespace carrivo::repo
