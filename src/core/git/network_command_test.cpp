#include "core/git/network_command.hpp"

#include <gtest/gtest.h>

#include "core/git/long_runner.hpp"
#include "core/git/test_git.hpp"

namespace carrivo::git {
namespace {

class NetworkCommand : public testing::GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    if (IsSkipped()) return;
    saved_ = platform::get_env("CARRIVO_TEST_ALLOW_FILE_REMOTE");
    make_repo("origin");
    tree_.dir("target");
  }
  void TearDown() override {
    if (saved_) platform::set_env("CARRIVO_TEST_ALLOW_FILE_REMOTE", *saved_);
    else platform::unset_env("CARRIVO_TEST_ALLOW_FILE_REMOTE");
    GitTest::TearDown();
  }
  std::expected<GitRunResult, std::string> clone(const std::string& into) {
    GitCommand cmd = network_git_command(tree_.path("target"));
    for (std::string a : std::vector<std::string>{"clone", "--no-checkout", "--", "file://" + tree_.text("origin"), tree_.text(into)})
      cmd.argv.push_back(a);
    return run_git_long(std::move(cmd), std::nullopt, std::chrono::seconds(60), nullptr);
  }
  std::optional<std::string> saved_;
};

// The user's configuration allows file remotes; only the test variable's exact "1" lets a clone use one.
TEST_F(NetworkCommand, FileRemotesOnlyWithTheTestVariable) {
  int n = 0;
  for (const char* value : {"true", " 1", ""}) {
    platform::set_env("CARRIVO_TEST_ALLOW_FILE_REMOTE", value);
    auto r = clone("target/refused" + std::to_string(n++));
    ASSERT_TRUE(r) << r.error();
    EXPECT_NE(r->status, 0) << value;
    EXPECT_NE(r->stderr_text.find("transport 'file' not allowed"), std::string::npos) << r->stderr_text;
  }
  platform::set_env("CARRIVO_TEST_ALLOW_FILE_REMOTE", "1");
  auto r = clone("target/cloned");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 0) << r->stderr_text;
}

TEST_F(NetworkCommand, RefNameCheck) {
  const platform::fs::Path dir = tree_.path("target");
  struct Case {
    std::string name;
    bool branch;
    bool expected;
  };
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
  platform::set_env("PATH", tree_.text("empty-bin"));
  auto r = check_ref_format(dir, "main", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RepoError::Kind::Git);
  EXPECT_TRUE(r.error().text().starts_with("cannot run git")) << r.error().message();
  EXPECT_EQ(check_ref_format(dir, "-x", false), false);  // answered without git
}

}  // namespace
}  // namespace carrivo::git
