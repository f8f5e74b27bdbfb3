#include "core/git/network_command.hpp"

#include <gtest/gtest.h>

#include "core/git/long_runner.hpp"
#include "core/git/test_support.hpp"

namespace carrivo::git {
namespace {

class NetworkCommand : public testing::GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so this one has to stop by
    // itself.
    if (IsSkipped()) return;
    make_repo("origin");
    tree_.dir("target");
  }
  std::expected<GitRunResult, GitError> clone(const std::string& into, bool file_remotes_allowed) {
    GitCommand cmd = network_git_command(tree_.path("target"), file_remotes_allowed);
    for (std::string a : std::vector<std::string>{"clone", "--no-checkout", "--", "file://" + tree_.text("origin"), tree_.text(into)})
      cmd.argv.push_back(a);
    return run_git_long(std::move(cmd), std::nullopt, std::chrono::seconds(60), nullptr);
  }
};

// The user's configuration allows file remotes; only the caller's allowance lets a clone use one.
TEST_F(NetworkCommand, FileRemotesOnlyWhenAllowed) {
  auto refused = clone("target/refused", false);
  ASSERT_TRUE(refused) << refused.error().message();
  // An absent status also differs from 0, so the text check below is what shows that git refused
  // the transport.
  EXPECT_NE(refused->status, 0);
  EXPECT_NE(refused->stderr_text.find("transport 'file' not allowed"), std::string::npos) << refused->stderr_text;
  auto r = clone("target/cloned", true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 0) << r->stderr_text;
}

TEST_F(NetworkCommand, RefNameCheck) {
  const platform::fs::Path dir = tree_.path("target");
  struct Case {
    std::string name;
    bool branch;
    bool expected;
  };
  // The length 3 keeps the NUL in "a\0b"; without it the string would end at "a".
  const Case cases[] = {
      {"main", true, true},           {"feature/x", true, true},        {"a..b", true, false},
      {"", false, false},             {"-x", false, false},             {std::string("a\0b", 3), false, false},
      {"refs/remotes/origin/HEAD", false, true}, {"refs/remotes/origin", false, true}, {"refs/x.lock", false, false},
  };
  for (const auto& c : cases) {
    auto r = check_ref_format(dir, c.name, c.branch);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.name;
  }
  tree_.dir("empty-bin");
  // Comes after the table, which needs the real git: with an empty folder as the whole PATH, git
  // can no longer be started.
  platform::set_env("PATH", tree_.text("empty-bin"));
  auto r = check_ref_format(dir, "main", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RepoError::Kind::Git);
  EXPECT_TRUE(r.error().text().starts_with("cannot run git")) << r.error().message();
  EXPECT_EQ(check_ref_format(dir, "-x", false), false);  // answered without git
}

}  // namespace
}  // namespace carrivo::git
