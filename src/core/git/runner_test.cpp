#include "core/git/runner.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/git/test_support.hpp"

namespace carrivo::git {
namespace {

class RunnerTest : public testing::GitTest {
 protected:
  std::expected<GitOutput, RepoError> capture(std::uint64_t seconds = 60, std::uint64_t limit = 1 << 20,
                                              const CancelView& cancel = nullptr) {
    return run_git_capture(git_command(), seconds, limit, cancel);
  }
};

TEST_F(RunnerTest, FailedRunsGiveTheFirstErrorLine) {
  const std::string long_line = std::string(199, 'x') + "\xC3\xA9" + std::string(50, 'y');
  struct Case {
    std::string script;
    std::string short_text;
    std::string capture_text;
  } cases[] = {
      {"err \\n  fatal: not a git repository\\n\nexit 128", "git exited with 128",
       "git: git exited with 128: fatal: not a git repository"},
      {"exit 128", "git exited with 128", "git: git exited with 128"},
      {"err   \\r\\n\\n\nexit 3", "git exited with 3", "git: git exited with 3"},
      // Cut to 200 characters: the two-byte character is the 200th and stays whole.
      {"err " + long_line + "\\n\nexit 1", "git exited with 1",
       "git: git exited with 1: " + std::string(199, 'x') + "\xC3\xA9"},
      {"err warning: x\\n\nerr fatal: detected dubious ownership in repository\\n\nexit 1",
       "dubious ownership", "git refuses this repository (dubious ownership)"},
      {"err dubious ownership\\n\nexit 128", "dubious ownership",
       "git refuses this repository (dubious ownership)"},
  };
  for (const auto& c : cases) {
    fake_git(c.script);
    auto s = run_git_short(git_command());
    ASSERT_FALSE(s) << c.script;
    EXPECT_EQ(s.error().message(), c.short_text) << c.script;
    auto r = capture();
    ASSERT_FALSE(r) << c.script;
    EXPECT_EQ(r.error().message(), c.capture_text) << c.script;
  }
}

TEST_F(RunnerTest, SuccessKeepsOutputAndCutsStandardError) {
  fake_git("out   out\\xff \\n\nerr-repeat 70000 e");
  auto s = run_git_short(git_command());
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "out\xEF\xBF\xBD");
  auto r = capture();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->std_out, "  out\xff \n");
  EXPECT_EQ(r->std_err, std::string(65536, 'e'));
}

TEST_F(RunnerTest, OutputOverTheLimit) {
  // 600 MiB under the 512 MiB limit: too large on success, the exit code wins on failure.
  fake_git("out-repeat 629145600 \\x00\nexit ${CV_EXIT}");
  auto r = capture(600, 536870912);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RepoError::Kind::OutputTooLarge);
  EXPECT_EQ(r.error().message(), "git output is too large");
  platform::set_env("CV_EXIT", "1");
  r = capture(600, 536870912);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "git: git exited with 1");
  platform::unset_env("CV_EXIT");
}

TEST_F(RunnerTest, CancelBeforeTheFirstPoll) {
  fake_git("sleep 5");
  CancelFlag flag = make_cancel_flag();
  flag->store(true);
  auto r = capture(60, 1024, flag);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RepoError::Kind::Cancelled);
}

TEST_F(RunnerTest, CancelWhileRunningEndsGitDespiteAGrandchildOnThePipes) {
  // The cancel comes once the grandchild has started. Ending git while it is still starting it
  // (a start takes several tenths of a second under wine) can leave that process half made, never
  // running and never ending, with the pipes it inherited held open for good.
  const std::string started = tree_.text("started");
  fake_git("background sleep 5\nappend " + started + " x\nsleep 5");
  CancelFlag flag = make_cancel_flag();
  std::thread setter([flag, started] {
    for (int i = 0; i < 6000 && platform::fs::is_missing(platform::fs::path_from_utf8(started)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    flag->store(true);
  });
  auto r = capture(60, 1024, flag);
  setter.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cancelled");
}

TEST_F(RunnerTest, TimeLimitWithAGrandchildHoldingThePipes) {
  // git itself exits at once, but what it left behind keeps the pipes open.
  fake_git("background sleep 5\nout started\\n");
  auto r = capture(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "git: git timed out");
  fake_git("sleep 5");
  r = capture(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "git: git timed out");
  // What git left behind goes on writing.
  fake_git("background out-repeat forever y\\n");
  r = capture(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "git: git timed out");
}

TEST_F(RunnerTest, ShortRunnerTimesOutAfterTwentySeconds) {
  fake_git("background sleep 25\nsleep 25");
  auto s = run_git_short(git_command());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "git timed out");
}

TEST_F(RunnerTest, GitThatCannotBeStarted) {
  tree_.dir("emptybin");
  platform::set_env("PATH", tree_.text("emptybin"));
  auto s = run_git_short(git_command());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "cannot run git: " + platform::os_error(2).message);
  auto r = capture();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "git: cannot run git: " + platform::os_error(2).message);
}

}  // namespace
}  // namespace carrivo::git
