// The runners with a real program of this build in the place of git, so that they are also shown
// on Windows (and under wine, where no git runs): carrivo-server prints its help on stdout, refuses
// an unknown option on stderr with a failing exit code, and serves until it is ended.
#include "core/git/runner.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/env.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_tree.hpp"

namespace carrivo::git {
namespace {

namespace fs = platform::fs;

class RunnerWithAProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string exe = "carrivo-server";
    std::string name = "git";
#ifdef _WIN32
    exe += ".exe";
    name += ".exe";
    const char* sep = ";";
#else
    const char* sep = ":";
#endif
    tree_.dir("bin");
    auto program = fs::read_file(fs::Path(CARRIVO_BIN_DIR) / exe);
    ASSERT_TRUE(program);
    ASSERT_TRUE(fs::write_file(tree_.path("bin/" + name), *program));
    ASSERT_TRUE(fs::set_mode(tree_.path("bin/" + name), 0755));
    path_.set("PATH", tree_.text("bin") + sep + platform::get_env("PATH").value_or(""));
  }
  GitCommand command(std::vector<std::string> args) {
    GitCommand c = git_command();
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    return c;
  }
  GitCommand serving() { return command({"--data", tree_.text("data"), "--host", "127.0.0.1", "--port", "0"}); }

  carrivo::testing::TempTree tree_{"runner"};
  carrivo::testing::ScopedEnv path_;
};

TEST_F(RunnerWithAProgram, OutputExitCodesAndLimits) {
  auto help = run_git_short(command({"--help"}));
  ASSERT_TRUE(help) << help.error().message();
  EXPECT_TRUE(help->starts_with("carrivo-server: stand-in backup server")) << *help;
  auto out = run_git_capture(command({"--help"}), 60, 1 << 20, nullptr);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_NE(out->std_out.find(*help), std::string::npos);
  // Exit code 0 with more than the limit on stdout.
  out = run_git_capture(command({"--help"}), 60, 10, nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), RepoError::Kind::OutputTooLarge);

  auto bad = run_git_short(command({"--no-such-option"}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("git exited with ")) << bad.error().message();
  EXPECT_EQ(bad.error().message().find(':'), std::string::npos) << bad.error().message();
  out = run_git_capture(command({"--no-such-option"}), 60, 1 << 20, nullptr);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with("git: " + bad.error().message() + ": ")) << out.error().message();
}

TEST_F(RunnerWithAProgram, TimeLimitAndCancelEndIt) {
  auto out = run_git_capture(serving(), 1, 1 << 20, nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "git: git timed out");

  CancelFlag flag = make_cancel_flag();
  std::thread setter([flag] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    flag->store(true);
  });
  out = run_git_capture(serving(), 60, 1 << 20, flag);
  setter.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), RepoError::Kind::Cancelled);
}

}  // namespace
}  // namespace carrivo::git
