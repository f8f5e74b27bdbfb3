#include "core/git/long_runner.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "support/program.hpp"
#include "support/skip.hpp"
#include "support/temp_tree.hpp"

namespace carrivo::git {
namespace {

using platform::process::SpawnOptions;

SpawnOptions shell(std::string script) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", std::move(script)};
  return o;
}

// A POSIX shell running `script` there, on Windows the stand-in program running `steps`.
SpawnOptions program(const testing::TempTree& tree, std::string script, std::string_view steps) {
  if (!carrivo::test::kWindows) return shell(std::move(script));
  SpawnOptions o;
  o.argv = {carrivo::testing::stand_in(tree, "git", steps)};
  return o;
}

TEST(LongRunner, FeedsLargeInputWhileDrainingOutput) {
  if (carrivo::test::kWindows) {
    // The real git echoing its input as it reads: cat-file answers each line at once, here with
    // "missing" in an empty repository.
    testing::TempTree tree("longrun");
    tree.dir("repo");
    SpawnOptions init;
    init.argv = {"git", "init", "-q", tree.text("repo")};
    // "git" is a bare name and has to be looked up on the search path; the absolute /bin/sh in
    // shell() does not.
    init.search_path = true;
    ASSERT_TRUE(run_git_long(init, std::nullopt, std::chrono::seconds(60), nullptr));
    std::string input, expected;
    // No such objects exist in the empty repository. 20000 lines of 41 bytes make 820000 bytes of
    // input, and the answers of 49 bytes each 980000 bytes of output, too much to sit in the
    // pipes.
    for (int i = 1; i <= 20000; ++i) {
      const std::string id = fmt::format("{:040x}", i);
      input += id + "\n";
      expected += id + " missing\n";
    }
    SpawnOptions o;
    o.argv = {"git", "-C", tree.text("repo"), "cat-file", "--batch"};
    o.search_path = true;
    auto r = run_git_long(o, input, std::chrono::seconds(120), nullptr);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 0) << r->stderr_text;
    EXPECT_FALSE(r->cancelled || r->timed_out);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not both texts.
    EXPECT_TRUE(r->stdout_bytes == expected) << r->stdout_bytes.size() << " bytes";
    return;
  }
  // Several MiB each way: a runner that wrote all input before reading would block on full pipes.
  std::vector<std::uint8_t> input(6 << 20);
  // As 7 is odd, the low byte passes through all 256 values before it repeats, NUL and newline
  // included, so output treated as text would not match.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 7);
  // cat ends only at the end of its input, so "done" also shows that the runner closes the child's
  // standard input after the last byte.
  auto r = run_git_long(shell("cat; echo done >&2"),
                        std::string_view(reinterpret_cast<const char*>(input.data()), input.size()),
                        std::chrono::seconds(60), nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 0);
  EXPECT_FALSE(r->cancelled || r->timed_out);
  ASSERT_EQ(r->stdout_bytes.size(), input.size());
  EXPECT_TRUE(std::equal(input.begin(), input.end(), reinterpret_cast<const std::uint8_t*>(r->stdout_bytes.data())));
  EXPECT_EQ(r->stderr_text, "done\n");
}

TEST(LongRunner, KeepsTheFirstPartOfStandardErrorAndReplacesBadUtf8) {
  testing::TempTree tree("longrun");
  auto r = run_git_long(program(tree, "printf '\\377x' >&2; head -c 300000 /dev/zero | tr '\\0' e >&2; exit 3",
                                "err \\xFFx\nerr-repeat 300000 e\nexit 3"),
                        std::nullopt, std::chrono::seconds(60), nullptr);
  ASSERT_TRUE(r) << r.error().message();
  // The child writes 300002 bytes to standard error and still reaches its own exit, which needs
  // the part beyond the limit to be read and dropped.
  EXPECT_EQ(r->status, 3);
  EXPECT_TRUE(r->stderr_text.starts_with("\xEF\xBF\xBDx"));
  // The cut is made on raw bytes, before the conversion: 262144 bytes with one of them grown to
  // three give 262146, so the text may exceed the limit.
  EXPECT_EQ(r->stderr_text.size(), kLongRunStderrLimit - 1 + 3);  // one bad byte became U+FFFD
}

// Asks up to 400 times with 10 ms between, about four seconds in all, before it reports the
// process as still there.
bool process_gone(const std::string& pid) {
  // A killed process may linger briefly before its parent (init) reaps it.
  for (int i = 0; i < 400; ++i) {
    if (carrivo::test::kWindows) {
      if (!platform::process::is_process_running(static_cast<std::uint32_t>(std::stoul(pid)))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    auto stat = platform::fs::read_file("/proc/" + pid + "/stat");
    // The state letter follows the name in parentheses, so ") Z" is a zombie: ended, but not yet
    // reaped. A file that cannot be read counts as gone.
    if (!stat || stat->find(") Z") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(LongRunner, TimeOutEndsTheWholeProcessGroup) {
  testing::TempTree tree("longrun");
  const std::string pidfile = tree.text("grandchild.pid");
  // The grandchild keeps standard error open: without the group end the readers would wait for it.
  // (Under wine a start takes tenths of a second: the limit leaves time for the grandchild's.)
  auto r = run_git_long(program(tree, "sleep 60 & echo $! > '" + pidfile + "'; sleep 60",
                                "background-pid " + pidfile + " sleep 60\nsleep 60"),
                        std::nullopt, std::chrono::milliseconds(carrivo::test::kWindows ? 10000 : 300), nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->cancelled);
  EXPECT_EQ(git_step_error_text(*r), "timed out");
  // The shell wrote $!, the pid of the background sleep and not its own, so this is a process the
  // runner did not start itself.
  auto pid = platform::fs::read_file(tree.path("grandchild.pid"));
  ASSERT_TRUE(pid);
  while (!pid->empty() && pid->back() == '\n') pid->pop_back();
  EXPECT_TRUE(process_gone(*pid)) << *pid;
}

TEST(LongRunner, CancelFlagEndsTheRun) {
  testing::TempTree tree("longrun");
  auto flag = make_cancel_flag();
  // The flag is captured by value, so thread and runner share one flag. The child would sleep for
  // 60 s and the limit is 600 s, so an end after about 100 ms comes from the cancel.
  std::thread setter([flag] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    flag->store(true);
  });
  auto r = run_git_long(program(tree, "echo fetching >&2; sleep 60", "err fetching\\n\nsleep 60"), std::nullopt,
                        std::chrono::seconds(600), flag);
  // Joined before the first ASSERT: an early return would destroy a joinable std::thread, which
  // calls std::terminate.
  setter.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->cancelled);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(git_step_error_text(*r), "cancelled");
}

TEST(LongRunner, StartFailureIsAnError) {
  SpawnOptions o;
  o.argv = {"/nonexistent/carrivo-no-such-git"};
  auto r = run_git_long(o, std::nullopt, std::chrono::seconds(5), nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("cannot run git: ")) << r.error().message();
}

TEST(GitStepErrorText, Cases) {
  struct Case {
    std::string stderr_text;
    std::optional<int> status;
    bool cancelled, timed_out;
    std::string expected;
  };
  // The first two rows show that a cancel or a time-out wins over the exit code and standard
  // error. The third keeps the last three of four lines once the hint is gone, and the fourth,
  // with hints alone, falls back to the exit code.
  const Case cases[] = {
      {"fatal: x\n", 128, true, false, "cancelled"},
      {"", 0, false, true, "timed out"},
      {"one\ntwo\r\n  three \nfour\nhint: try again\n", 1, false, false, "two / three / four"},
      {"hint: a\n\n   \nhint: b\n", 1, false, false, "git exited with 1"},
      {"", -5, false, false, "git exited with -5"},
      {"", std::nullopt, false, false, "git was stopped by a signal"},
      {"bad \x1b[31mred\tx\n", 1, false, false, "bad \\u{1B}[31mred\\u{9}x"},
  };
  for (const auto& c : cases) {
    GitRunResult r;
    r.stderr_text = c.stderr_text;
    r.status = c.status;
    r.cancelled = c.cancelled;
    r.timed_out = c.timed_out;
    EXPECT_EQ(git_step_error_text(r), c.expected) << c.stderr_text;
  }
}

TEST(GitStepErrorText, LongLinesAreCutAtThreeHundredCharacters) {
  GitRunResult r;
  r.status = 1;
  r.stderr_text = std::string(1000, 'e');
  EXPECT_EQ(git_step_error_text(r), std::string(300, 'e'));
  r.stderr_text = std::string(299, 'e') + "\x01" + std::string(50, 'e');
  EXPECT_EQ(git_step_error_text(r), std::string(299, 'e') + "\\u{1}");
  r.stderr_text = std::string(299, 'e') + "\x1f" + std::string(50, 'e');
  EXPECT_EQ(git_step_error_text(r).size(), 305u);
  // Each of these is two bytes but one character: 298 + 2 reaches 300 and the third is dropped,
  // leaving 302 bytes.
  r.stderr_text = std::string(298, 'e') + "\xC3\xA9\xC3\xA9\xC3\xA9";  // counted as characters
  EXPECT_EQ(git_step_error_text(r), std::string(298, 'e') + "\xC3\xA9\xC3\xA9");
}

}  // namespace
}  // namespace carrivo::git
