/*
 * Runs short /bin/sh scripts as child processes and checks what comes back: output, exit code or
 * signal, time-outs and start failures. The shell tests take their options from sh(), which pipes
 * all three streams, and adjust them before starting. Three go through run(), which feeds,
 * collects and waits in one call; ChildPipesWaitAndKill drives the same steps by hand on a Child.
 * On Windows only MissingProgramFailsToStart does its checks.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "platform/env.hpp"

namespace carrivo::platform::process {
namespace {

#ifdef _WIN32
// GTEST_SKIP returns from the function it stands in, so this must be used in the test body itself,
// not in a helper.
#define SKIP_WITHOUT_SH() GTEST_SKIP() << "uses the POSIX shell"
#else
#define SKIP_WITHOUT_SH() (void)0
#endif

SpawnOptions sh(const std::string& script) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", script};
  o.stdin_mode = Stdio::Pipe;
  o.stdout_mode = Stdio::Pipe;
  o.stderr_mode = Stdio::Pipe;
  return o;
}

TEST(Process, RunPassesInputCollectsBothOutputsAndTheExitCode) {
  SKIP_WITHOUT_SH();
  // Larger than any pipe buffer both ways: neither side may wait for the other.
  const std::string input(3 << 20, 'x');
  // cat ends only at the end of its input, so run() has to close the child's stdin once the input
  // is written.
  auto r = run(sh("cat; echo done >&2; exit 3"), input);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status.code, 3);
  EXPECT_FALSE(r->status.success());
  EXPECT_FALSE(r->timed_out);
  EXPECT_TRUE(r->out == input);
  EXPECT_EQ(r->err, "done\n");
}

TEST(Process, EnvironmentWorkingFolderAndArgumentsReachTheChild) {
  SKIP_WITHOUT_SH();
  set_env("CARRIVO_PROCESS_TEST_GONE", "present");
  auto o =
      sh("printf '%s|%s|%s|%s' \"$CARRIVO_PROCESS_TEST_SET\" \"${CARRIVO_PROCESS_TEST_GONE-unset}\" "
         "\"$(pwd)\" \"$0\"");
  // After sh -c and the script, the next argument becomes $0, which the script prints last. No
  // shell parses it, so quotes and $dollar must arrive unchanged.
  o.argv.push_back("arg with 'quotes' and $dollar");
  // nullopt removes the inherited variable: ${NAME-unset} falls back to its text only for an unset
  // name, so an empty value would fail the check.
  o.env = {{"CARRIVO_PROCESS_TEST_SET", "a value"}, {"CARRIVO_PROCESS_TEST_GONE", std::nullopt}};
  const auto dir = std::filesystem::canonical(temp_dir());
  o.working_dir = dir;
  auto r = run(o);
  unset_env("CARRIVO_PROCESS_TEST_GONE");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out, "a value|unset|" + dir.string() + "|arg with 'quotes' and $dollar");
}

TEST(Process, TimeLimitEndsTheWholeGroup) {
  SKIP_WITHOUT_SH();
  // The grandchild holds the output pipe open; only ending the group lets run() return.
  auto o = sh("sleep 30 & sleep 30");
  o.new_group = true;
  auto r = run(o, {}, std::chrono::milliseconds(200));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->timed_out);
  // A child ended by a signal has no exit code, so code stays empty and signal is set.
  EXPECT_FALSE(r->status.code);
  EXPECT_NE(r->status.signal, 0);
}

TEST(Process, ChildPipesWaitAndKill) {
  SKIP_WITHOUT_SH();
  auto o = sh("read line; echo \"got $line\"; sleep 30");
  o.new_group = true;  // so that kill() also ends the sleep, which holds the pipes too
  auto c = Child::spawn(o);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_NE(c->pid(), 0u);
  std::uint8_t buf[64];
  auto none = c->read_stdout(buf, std::chrono::milliseconds(50));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, IoKind::TimedOut);
  const std::string line = "hello\n";
  ASSERT_TRUE(c->write_stdin(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size())));
  std::string out;
  while (out.find('\n') == std::string::npos) {
    auto n = c->read_stdout(buf, std::chrono::seconds(10));
    ASSERT_TRUE(n && *n > 0);
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  EXPECT_EQ(out, "got hello\n");
  auto running = c->wait_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  ASSERT_TRUE(c->kill());
  auto st = c->wait();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->code);
  EXPECT_TRUE(c->kill()) << "ending an ended child is not an error";
  // Writing to a child that is gone is an error, not a signal that ends this process.
  // (The killed grandchild may hold the pipe open for a moment longer.)
  bool refused = false;
  for (int i = 0; i < 500 && !refused; ++i) {
    refused = !c->write_stdin(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refused);
}

TEST(Process, MissingProgramFailsToStart) {
  SpawnOptions o;
  o.argv = {"/nonexistent/carrivo-no-such-program"};
  auto c = Child::spawn(o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, IoKind::NotFound);
  o.argv = {"carrivo-no-such-program-on-path"};
  o.search_path = true;
  EXPECT_FALSE(Child::spawn(o));
  // Without an argv there is no program to name, so the start must fail.
  EXPECT_FALSE(Child::spawn(SpawnOptions{}));
}

}  // namespace
}  // namespace carrivo::platform::process
