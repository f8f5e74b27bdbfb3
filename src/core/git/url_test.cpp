#include "core/git/url.hpp"

#include <gtest/gtest.h>

namespace carrivo::git {
namespace {

TEST(GitUrl, CredentialsAreRemoved) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:pa55@example.org/a/b.git", "https://example.org/a/b.git"},
      {"https://token@example.org/a.git?x=1", "https://example.org/a.git"},
      {"ssh://git@example.org/a.git", "ssh://git@example.org/a.git"},
      {"GIT+SSH://git@example.org/a.git#frag", "GIT+SSH://git@example.org/a.git"},
      {"git://me:secret@example.org/a.git", "git://example.org/a.git"},
      {"ssh://me:secret@example.org/a.git", "ssh://example.org/a.git"},
      {"https://example.org/a.git?token=abc", "https://example.org/a.git"},
      // The '@' stands after the authority, behind a password that holds a '/'.
      {"https://user:pa/ss@example.org/x", "https://example.org/x"},
      // A port, not a password: only the cut applies.
      {"https://example.org:8080/path@x?q", "https://example.org:8080/path@x"},
      {"https://[::1]/a@b?q", "https://[::1]/a@b"},
      {"git@example.org:a/b.git", "git@example.org:a/b.git"},
      {"git@example.org:a/b.git?x", "git@example.org:a/b.git"},
      {"me:secret@example.org:a/b.git?x", "example.org:a/b.git"},
      {"/local/path?x", "/local/path?x"},
      {"dir/user@host:x?y", "dir/user@host:x?y"},
      {"@host:x?y", "@host:x?y"},
      {"user@host?y", "user@host?y"},
      {"user@:x?y", "user@:x?y"},
      {"user@a/b:x?y", "user@a/b:x?y"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(strip_url_credentials(in), out) << in;
}

}  // namespace
}  // namespace carrivo::git
