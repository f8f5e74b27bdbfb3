#include "core/runner/run_command.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/state/test_support.hpp"
#include "core/text/utf8.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/http_client.hpp"
#include "support/program.hpp"
#include "support/skip.hpp"
#include "support/temp_tree.hpp"

namespace carrivo::runner {
namespace {

namespace fs = platform::fs;
using namespace std::chrono_literals;

// For runs that are meant to end by themselves or by their time-out.
const CancelView kNever;

class RunCommandTest : public state::TestHome {
 protected:
  // A POSIX shell script made executable, for the program under test.
  std::string script(std::string_view name, std::string_view body) {
    // Returns the path as text, ready to be passed to run_command as the program.
    tree_.file(name, fmt::format("#!/bin/sh\n{}\n", body));
    EXPECT_TRUE(fs::set_mode(tree_.path(name), 0755));
    return tree_.text(name);
  }
  // The POSIX shell script `body` there; on Windows the stand-in program running `steps`.
  std::string program(std::string_view name, std::string_view body, std::string_view steps) {
    // Only one of `body` and `steps` is used on a given system, so a change to one needs the same
    // change in the other.
    if (!carrivo::test::kWindows) return script(name, body);
    return carrivo::testing::stand_in(tree_, std::string(name), steps);
  }
  std::vector<std::string> working_folders() {
    std::vector<std::string> names;
    if (auto list = fs::list_dir(home_ / "pending")) {
      for (const auto& e : *list) names.push_back(e.name);
    }
    // Sorted so that the result does not depend on the order in which the folder is listed.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Polls for a killed process to be gone (it may linger a moment as a zombie of init).
  static bool gone_within(std::uint32_t pid, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (platform::process::is_process_running(pid)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  std::uint32_t read_pid(std::string_view rel) {
    // Up to 500 tries 10 ms apart, about 5 s. The newline is awaited because the shell creates the
    // file before `echo` fills it, and a number read too early could be cut short. If none
    // appears, the test is marked as failed and 0 returned.
    for (int i = 0; i < 500; ++i) {
      auto text = fs::read_file(tree_.path(rel));
      if (text && text->find('\n') != std::string::npos) return static_cast<std::uint32_t>(std::stoul(*text));
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no pid in " << rel;
    return 0;
  }

  carrivo::testing::TempTree tree_{"runner"};
};

TEST_F(RunCommandTest, CollectsBothStreamsAndTheExitCodeInAFolderOfItsOwn) {
  CARRIVO_SKIP_ON_WINDOWS("the programs are POSIX shell scripts");
  // Writes its current folder and then the bytes 0xFF, 'a' and 0xC3: the first never occurs in
  // UTF-8 and the last begins a sequence that is not finished. Exit code 3 has to show up as
  // `success` false and not as an error.
  const auto prog = script("p.sh", "printf 'x' >&2; pwd; printf '\\377a\\303'; exit 3");
  auto out = run_command(prog, {}, 20s, kNever);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_FALSE(out->success);
  EXPECT_EQ(out->stderr_text, "x");
  const auto folders = working_folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(folders[0].starts_with(fmt::format("ext-cwd-{}-", platform::current_pid()))) << folders[0];
  // Links in the path are resolved before comparing it with what `pwd` prints.
  const auto cwd = fs::path_to_utf8(*fs::canonical(home_ / "pending" / folders[0]));
  // Ill-formed bytes each become U+FFFD.
  EXPECT_EQ(out->stdout_text, cwd + "\n\xEF\xBF\xBD" "a\xEF\xBF\xBD");

  // printf repeats its format for each argument, so the bars show where one ends: "a b" stays
  // whole and the empty argument still arrives, giving "a b||".
  auto ok = run_command(script("q.sh", "printf '%s|' \"$@\""), {"--list-extensions", "a b", ""}, 20s, kNever);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->success);
  EXPECT_EQ(ok->stdout_text, "--list-extensions|a b||");
}

TEST_F(RunCommandTest, ABatchFileRunsThroughTheCommandInterpreter) {
  if (!carrivo::test::kWindows) GTEST_SKIP() << "batch files exist on Windows only";
  // "%~1" drops quotes put round the argument. The redirection stands before `echo err`, so no
  // trailing space becomes part of the text.
  tree_.file("p.cmd", "@echo off\r\necho out %~1\r\n>&2 echo err\r\nexit /b 3\r\n");
  auto out = run_command(tree_.text("p.cmd"), {"--list-extensions"}, 20s, kNever);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_FALSE(out->success);
  EXPECT_EQ(out->stdout_text, "out --list-extensions\r\n");
  EXPECT_EQ(out->stderr_text, "err\r\n");
}

TEST_F(RunCommandTest, ABatchFilesOwnChildEndsWithItOnATimeOutOrCancel) {
  if (!carrivo::test::kWindows) GTEST_SKIP() << "batch files exist on Windows only";
  // The batch file's own child is a real program of this build that serves until it is ended and
  // says where: a process the runner never started itself.
  const std::string server = fs::path_to_utf8(fs::Path(CARRIVO_BIN_DIR) / "carrivo-server.exe");
  // Port 0 lets the system pick a free port, so the address is known only from what the server
  // writes to the file named by the first argument.
  tree_.file("serve.cmd", fmt::format("@echo off\r\n\"{}\" --data \"%~1.data\" --host 127.0.0.1 --port 0 > \"%~1\"\r\n",
                                      server));
  struct Case {
    std::chrono::nanoseconds timeout;
    bool cancel;
    std::string error;
  };
  const Case cases[] = {
      {10s, false, "timed out after 10 s"},
      {120s, true, "interrupted"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new file for each case, or the second could read the address left by the first.
    const std::string url_file = tree_.text(fmt::format("url{}", n++));
    std::optional<std::string> url;
    // Waits up to about 10 s (1000 tries of 10 ms) for a complete line; without the check for the
    // final newline a half-written address could be taken.
    auto listening = [&] {
      for (int i = 0; i < 1000 && !url; ++i) {
        auto written = fs::read_file(fs::path_from_utf8(url_file));
        const auto at = written ? written->find("http://") : std::string::npos;
        if (at != std::string::npos && written->ends_with('\n'))
          url = std::string(text::trim_unicode_space(std::string_view(*written).substr(at)));
        else
          std::this_thread::sleep_for(10ms);
      }
    };
    CancelFlag flag = make_cancel_flag();
    // `url` is written on this thread and read by the test only after the join, so it needs no
    // lock. In the time-out case the thread just picks up the address and leaves the flag alone.
    std::thread watcher([&] {
      listening();
      if (c.cancel) flag->store(true);
    });
    auto out = run_command(tree_.text("serve.cmd"), {url_file}, c.timeout, flag);
    watcher.join();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.error);
    ASSERT_TRUE(url) << "the batch file's child never listened";
    // Ended, it no longer answers.
    carrivo::testing::HttpRequest ask;
    ask.url = *url + "/";
    ask.timeout_ms = 2000;
    carrivo::testing::HttpReply reply;
    // The server may take a moment to go, so it is asked up to 100 times, 100 ms apart. Status 0
    // stands for no answer at all.
    for (int i = 0; i < 100; ++i) {
      reply = carrivo::testing::http(ask);
      if (reply.status == 0) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(reply.status, 0) << "the batch file's child still serves: " << c.error;
  }
}

TEST_F(RunCommandTest, KeepsTheFirstMebibyteOfEachStream) {
  // Standard output runs two mebibytes over the limit and standard error a single byte, which
  // tests the exact edge. In the script each stream has a pipeline of its own, so closing the
  // first does not stop the second.
  const auto prog = program("big", "head -c 3145728 /dev/zero | tr '\\0' a; head -c 1048577 /dev/zero | tr '\\0' b >&2",
                            // standard error first: the stand-in stops once its output is closed
                            "err-repeat 1048577 b\nout-repeat 3145728 a");
  auto out = run_command(prog, {}, 60s, kNever);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->stdout_text, std::string(kOutputLimit, 'a'));
  EXPECT_EQ(out->stderr_text, std::string(kOutputLimit, 'b'));
}

TEST_F(RunCommandTest, TimeOutAndCancelEndTheWholeTreeAndReturnNoOutput) {
  CARRIVO_SKIP_ON_WINDOWS("the programs are POSIX shell scripts");
  // The script starts a `sleep` of its own, writes that child's id to the file named by its
  // argument and then sleeps on. Both sleeps outlast the 1.5 s time-out and the cancel, so the
  // child is gone early only if the whole tree was ended.
  const auto prog = script("tree.sh", "echo early; sleep 60 & echo $! > \"$1\"; sleep 60");
  struct Case {
    std::chrono::nanoseconds timeout;
    bool cancel;
    std::string error;
  };
  // The message cuts the time down to whole seconds: 1500 ms reads as 1 s.
  const Case cases[] = {
      {1500ms, false, "timed out after 1 s"},
      {60s, true, "interrupted"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string pid_file = fmt::format("pid{}", n++);
    // The cancel comes once the program has started its own child.
    CancelFlag flag = make_cancel_flag();
    std::thread canceller;
    // The comma makes read_pid finish first, so the flag is set only once the script has reported
    // its child.
    if (c.cancel) canceller = std::thread([&] { read_pid(pid_file), flag->store(true); });
    auto out = run_command(prog, {tree_.text(pid_file)}, c.timeout, flag);
    // Joined before the assertions: an ASSERT that left the test with the thread still joinable
    // would end the whole test program.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.error);
    const auto grandchild = read_pid(pid_file);
    EXPECT_TRUE(gone_within(grandchild, 10s)) << "the program's own child still runs: " << c.error;
  }
}

TEST_F(RunCommandTest, AChildHoldingThePipeOpenLeavesThatStreamEmpty) {
  // The script exits at once, but its background `sleep` has inherited both pipes and keeps them
  // open for up to 30 s.
  const auto prog = program("hold", "echo lost; sleep 30 & echo $! > \"$1\"; exit 0",
                            "out lost\\n\nbackground-pid ${*} sleep 30\nexit 0");
  auto out = run_command(prog, {tree_.text("pid")}, 20s, kNever);
  const auto holder = read_pid("pid");
  // The holder is ended here, ahead of the first ASSERT, so that a failing test does not leave it
  // running.
  platform::process::SpawnOptions kill;
  kill.argv = carrivo::test::kWindows ? std::vector<std::string>{"taskkill", "/F", "/PID", std::to_string(holder)}
                                      : std::vector<std::string>{"kill", std::to_string(holder)};
  kill.search_path = true;
  (void)platform::process::run(kill);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->success);
  // "lost" was written before the exit and is dropped all the same, because the pipe did not reach
  // its end within the grace time. Success rests on the exit code alone.
  EXPECT_EQ(out->stdout_text, "");
  EXPECT_EQ(out->stderr_text, "");
}

TEST_F(RunCommandTest, SweepsEarlierWorkingFoldersButNotThoseOfRunningProcesses) {
  // A process id that has certainly ended, and one that certainly runs.
  platform::process::SpawnOptions quick;
  quick.argv = {carrivo::test::kWindows ? program("quick", "", "exit 0") : "true"};
  quick.search_path = true;
  auto ended = platform::process::Child::spawn(quick);
  ASSERT_TRUE(ended);
  const auto dead = ended->pid();
  // On POSIX an ended child keeps its process id until it is waited for, so without this `dead`
  // might still look like a running process.
  ASSERT_TRUE(ended->wait());
  platform::process::SpawnOptions slow = quick;
  slow.argv = carrivo::test::kWindows ? std::vector<std::string>{program("slow", "", "sleep 30")}
                                      : std::vector<std::string>{"sleep", "30"};
  auto live = platform::process::Child::spawn(slow);
  ASSERT_TRUE(live);

  const fs::Path pending = home_ / "pending";
  // To be swept: the folder of the ended process, "ext-cwdx", which holds no id, and the one with
  // this process's own id. To be kept: "extensions-7", which lacks the full prefix, and the folder
  // of the live process.
  for (const auto& name : {fmt::format("ext-cwd-{}-123", dead), std::string("ext-cwdx"),
                           fmt::format("ext-cwd-{}-5", platform::current_pid()), std::string("extensions-7"),
                           fmt::format("ext-cwd-{}-9", live->pid())}) {
    ASSERT_TRUE(fs::create_dirs(pending / name / "inner"));
  }
  // A plain file with the prefix is swept as well.
  ASSERT_TRUE(fs::write_file(pending / "ext-cwd-file", "x"));
  auto out = run_command(program("p", "true", "exit 0"), {}, 20s, kNever);
  ASSERT_TRUE(out) << out.error().message();
  (void)live->kill();

  const auto left = working_folders();
  // Six entries were made and the run adds its own, which makes seven; four are swept and three
  // stay.
  ASSERT_EQ(left.size(), 3u) << fmt::format("{}", fmt::join(left, ", "));
  EXPECT_TRUE(std::find(left.begin(), left.end(), "extensions-7") != left.end());
  EXPECT_TRUE(std::find(left.begin(), left.end(), fmt::format("ext-cwd-{}-9", live->pid())) != left.end());
  // The third is this run's own, which stays until the next run.
  EXPECT_EQ(std::count_if(left.begin(), left.end(),
                          [&](const std::string& n) {
                            // The "-5" folder also carries this process's id, so it is ruled out
                            // by name; otherwise it could pass for the run's own.
                            return n.starts_with(fmt::format("ext-cwd-{}-", platform::current_pid())) &&
                                   n != fmt::format("ext-cwd-{}-5", platform::current_pid());
                          }),
            1);
}

// The working folder is made before the program is started, so a failed start leaves it behind
// like any other run.
TEST_F(RunCommandTest, AProgramThatCannotStartLeavesItsWorkingFolder) {
  const std::string missing = tree_.text("no-such-program");
  auto out = run_command(missing, {}, 20s, kNever);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), fmt::format("cannot run {}: {}", missing, carrivo::test::not_found_text()));
  EXPECT_EQ(working_folders().size(), 1u);
}

TEST_F(RunCommandTest, AConfigurationFolderThatCannotBeMadeStopsBeforeAnything) {
  // No folder can be made beneath a plain file. The program is missing too, so the message about
  // the folder shows that this step comes first.
  tree_.file("blocker", "x");
  platform::set_env("CARRIVO_HOME", tree_.text("blocker/home"));
  auto out = run_command(tree_.text("no-such-program"), {}, 20s, kNever);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with("cannot create the working folder: ")) << out.error().message();
}

}  // namespace
}  // namespace carrivo::runner
