#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace fs = carrivo::platform::fs;
namespace process = carrivo::platform::process;

namespace {

// carrivo-server is a real program of this build on every OS: its help goes to stdout, a bad
// option to stderr with a failing exit code, and without either it serves until it is ended.
std::string server_program() {
  fs::Path p = fs::Path(CARRIVO_BIN_DIR) / "carrivo-server";
#ifdef _WIN32
  p += ".exe";
#endif
  return fs::path_to_utf8(p);
}

process::SpawnOptions piped(std::vector<std::string> args) {
  process::SpawnOptions o;
  o.argv = {server_program()};
  for (auto& a : args) o.argv.push_back(std::move(a));
  o.stdin_mode = process::Stdio::Pipe;
  o.stdout_mode = process::Stdio::Pipe;
  o.stderr_mode = process::Stdio::Pipe;
  return o;
}

}  // namespace

TEST(ProcessWithARealProgram, RunCollectsBothStreamsAndTheExitCode) {
  auto help = process::run(piped({"--help"}), "ignored input");
  ASSERT_TRUE(help) << help.error().message;
  EXPECT_TRUE(help->status.success());
  EXPECT_FALSE(help->timed_out);
  EXPECT_NE(help->out.find("carrivo-server"), std::string::npos) << help->out;

  auto bad = process::run(piped({"--no-such-option"}));
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->status.success());
  ASSERT_TRUE(bad->status.code);
  EXPECT_NE(*bad->status.code, 0);
  EXPECT_FALSE(bad->err.empty());
}

TEST(ProcessWithARealProgram, OverrunningChildIsEndedAndMissingProgramFails) {
  const fs::Path data = carrivo::platform::temp_dir() / "cv-process-test-data";
  auto o = piped({"--data", fs::path_to_utf8(data), "--host", "127.0.0.1", "--port", "0"});
  o.new_group = true;
  auto r = process::run(o, {}, std::chrono::milliseconds(1500));
  (void)fs::remove_all(data);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->status.success());

  process::SpawnOptions none;
  none.argv = {"carrivo-no-such-program-anywhere"};
  none.search_path = true;
  auto missing = process::Child::spawn(none);
  EXPECT_FALSE(missing);
}

TEST(ProcessWithARealProgram, ReadsWithATimeLimitAndKill) {
  const fs::Path data = carrivo::platform::temp_dir() / "cv-process-test-kill";
  auto o = piped({"--data", fs::path_to_utf8(data), "--host", "127.0.0.1", "--port", "0"});
  o.stderr_mode = process::Stdio::Null;
  auto child = process::Child::spawn(o);
  ASSERT_TRUE(child) << child.error().message;
  std::string line;
  std::uint8_t buf[256];
  while (line.find('\n') == std::string::npos) {
    auto n = child->read_stdout(buf, std::chrono::milliseconds(20000));
    ASSERT_TRUE(n) << n.error().message;
    ASSERT_GT(*n, 0u);
    line.append(reinterpret_cast<const char*>(buf), *n);
  }
  EXPECT_NE(line.find("listening on http://127.0.0.1:"), std::string::npos) << line;
  // Nothing more comes: the read gives up in time.
  auto quiet = child->read_stdout(buf, std::chrono::milliseconds(200));
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().kind, carrivo::platform::IoKind::TimedOut);
  EXPECT_FALSE(*child->wait_for(std::chrono::milliseconds(0)));
  ASSERT_TRUE(child->kill());
  auto st = child->wait();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->success());
  EXPECT_EQ(*child->read_stdout(buf), 0u);  // the pipe reports its end once the child is gone
  (void)fs::remove_all(data);
}

TEST(ProcessWithARealProgram, IsProcessRunningUntilItEnds) {
  const fs::Path data = carrivo::platform::temp_dir() / "cv-process-running-data";
  auto o = piped({"--data", fs::path_to_utf8(data), "--host", "127.0.0.1", "--port", "0"});
  auto child = process::Child::spawn(o);
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_TRUE(process::is_process_running(child->pid()));
  ASSERT_TRUE(child->kill());
  ASSERT_TRUE(child->wait());
  EXPECT_FALSE(process::is_process_running(child->pid()));
  (void)fs::remove_all(data);
}

TEST(ProcessWithARealProgram, RelativeSearchPathEntriesAreNotSearchedOnWindows) {
#ifndef _WIN32
  GTEST_SKIP() << "the POSIX search is the system's own (posix_spawnp)";
#endif
  // The build folder may be given without its drive (a POSIX path under wine).
  auto full = fs::full_path(fs::Path(CARRIVO_BIN_DIR));
  ASSERT_TRUE(full) << full.error().message;
  const fs::Path bin = *full;
  auto here = fs::current_dir();
  ASSERT_TRUE(here) << here.error().message;
  // The same folder as an absolute entry and as entries relative to the current folder or drive.
  const fs::Path relative = std::filesystem::relative(bin, *here);
  ASSERT_FALSE(relative.empty());
  const std::string saved = carrivo::platform::get_env("PATH").value_or("");
  // The rest of PATH stays behind the entry tried: wine finds the runtime's DLLs through it.
  const auto finds_server = [&saved](const std::string& entry) {
    carrivo::platform::set_env("PATH", entry + ";" + saved);
    process::SpawnOptions o;
    o.argv = {"carrivo-server", "--help"};
    o.search_path = true;
    o.stdout_mode = process::Stdio::Null;
    o.stderr_mode = process::Stdio::Null;
    auto r = process::run(o);
    return r && r->status.success();
  };
  const bool absolute = finds_server(fs::path_to_utf8(bin));
  const bool by_current_folder = finds_server(fs::path_to_utf8(relative));
  const fs::Path drive_rooted = bin.root_directory() / bin.relative_path();
  const bool by_current_drive = finds_server(fs::path_to_utf8(drive_rooted));
  carrivo::platform::set_env("PATH", saved);
  EXPECT_TRUE(absolute);
  EXPECT_FALSE(by_current_folder) << fs::path_to_utf8(relative);
  EXPECT_FALSE(by_current_drive) << fs::path_to_utf8(drive_rooted);
}
