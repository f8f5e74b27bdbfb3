// Repositories backed up and restored by the built carrivo against a real carrivo-server: each one
// rebuilt below the target must have the source's commits, refs, index, working tree and status.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "support/program.hpp"
#include "support/server_process.hpp"
#include "support/skip.hpp"
#include "support/temp_tree.hpp"

namespace carrivo::testing {
namespace {

namespace fs = platform::fs;

class RepoRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("CARRIVO_URL", server.base_url());
    set_git_user(env);
    make_repo();
  }
  // work/app on main, with an empty bare remote as origin.
  void make_repo() {
    git(src.root(), {"init", "-q", "--bare", "remote.git"});
    git(src.root(), {"init", "-q", "-b", "main", "work/app"});
    git(app(), {"remote", "add", "origin", src.text("remote.git")});
  }

  fs::Path app() const { return src.path("work/app"); }
  fs::Path rebuilt() const { return out.path("target/app"); }

  std::string git(const fs::Path& dir, std::vector<std::string> args) const {
    return run_git(env, dir, std::move(args));
  }
  void commit(const std::string& rel, const std::string& content, const std::string& message) {
    src.file("work/app/" + rel, content);
    git(app(), {"add", "--", rel});
    git(app(), {"commit", "-q", "-m", message});
  }
  bool executable(const fs::Path& p) const {
    auto info = fs::symlink_status(p);
    return info && (info->mode & 0111) != 0;
  }

  // Backs up the folder work and restores it below out/target; the report of each run is kept.
  void round_trip() {
    backup_run = env.run({"backup", src.text("work"), "--yes"});
    ASSERT_EQ(backup_run.exit_code, 0) << backup_run.out << backup_run.err;
    std::smatch code;
    ASSERT_TRUE(std::regex_search(backup_run.out, code, std::regex("Your code: ([0-9A-Z-]{19})\n")));
    restore_run = env.run({"restore", code[1], "--target", out.text("target"), "--yes"});
    ASSERT_EQ(restore_run.exit_code, 0) << restore_run.out << restore_run.err;
  }

  // Everything of a repository that the rebuild must reproduce.
  std::string shape(const fs::Path& repo) const {
    std::string s;
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"rev-parse", "HEAD"},
             {"for-each-ref", "--format=%(refname) %(objectname)", "refs/heads", "refs/tags"},
             {"status", "--porcelain=v1", "--untracked-files=all"},
             {"ls-files", "--stage"},
             {"diff", "--cached"},
             {"diff"}}) {
      const bool head = args.front() == "rev-parse";
      std::vector<std::string> argv{"git", "-C", fs::path_to_utf8(repo)};
      argv.insert(argv.end(), args.begin(), args.end());
      const auto r = env.run_program(argv);
      s += fmt::format("$ git {}\n{}", fmt::join(args, " "), head && r.exit_code != 0 ? "(unborn)\n" : r.out);
    }
    return s;
  }
  void expect_rebuilt_equal() {
    EXPECT_NE(restore_run.out.find("\n  app: restored"), std::string::npos) << restore_run.out;
    EXPECT_EQ(shape(rebuilt()), shape(app()));
  }

  ServerProcess server;
  ProgramEnv env;
  TempTree src{"round-src"};
  TempTree out{"round-out"};
  ProgramResult backup_run, restore_run;
};

// A commit made on a detached HEAD exists only in the bundle, whether the bundle holds the whole
// history or only what the remote lacks.
TEST_F(RepoRoundTrip, DetachedHeadWithACommitNoRemoteHas) {
  for (const char* full_bundle_limit : {"", "1"}) {
    SCOPED_TRACE(fmt::format("full bundle limit '{}'", full_bundle_limit));
    commit("main.c", "int main;\n", "pushed");
    git(app(), {"push", "-q", "-u", "origin", "main"});
    git(app(), {"checkout", "-q", "--detach"});
    commit("main.c", "int main(void);\n", "made while detached");
    src.file("work/app/main.c", "edited after\n");
    env.set("CARRIVO_FULL_BUNDLE_MAX_BYTES", *full_bundle_limit ? std::optional<std::string>(full_bundle_limit)
                                                                : std::nullopt);
    round_trip();
    expect_rebuilt_equal();
    EXPECT_EQ(env.run_program({"git", "-C", fs::path_to_utf8(rebuilt()), "symbolic-ref", "-q", "HEAD"}).exit_code,
              1);  // still detached
    EXPECT_EQ(restore_run.out.find("is not available ()"), std::string::npos) << restore_run.out;
    ASSERT_TRUE(fs::remove_all(src.root() / "work"));
    ASSERT_TRUE(fs::remove_all(src.root() / "remote.git"));
    ASSERT_TRUE(fs::remove_all(out.path("target")));
    make_repo();
  }
}

// While an orphan branch without commits is checked out, the other branches' unpushed commits are
// still bundled and come back.
TEST_F(RepoRoundTrip, OrphanBranchCheckedOutKeepsTheOtherBranches) {
  commit("main.c", "int main;\n", "pushed");
  git(app(), {"push", "-q", "-u", "origin", "main"});
  commit("main.c", "int main(void);\n", "never pushed");
  git(app(), {"checkout", "-q", "-b", "feature"});
  commit("feature.c", "f\n", "feature, never pushed");
  git(app(), {"checkout", "-q", "--orphan", "fresh"});
  git(app(), {"rm", "-rfq", "--cached", "."});
  ASSERT_TRUE(fs::remove_file(app() / "main.c"));
  ASSERT_TRUE(fs::remove_file(app() / "feature.c"));
  src.file("work/app/start.txt", "a new start\n");
  git(app(), {"add", "start.txt"});
  env.set("CARRIVO_FULL_BUNDLE_MAX_BYTES", "1");  // only what origin lacks
  round_trip();
  EXPECT_NE(backup_run.out.find("unpushed commits: yes"), std::string::npos) << backup_run.out;
  expect_rebuilt_equal();
  EXPECT_EQ(git(rebuilt(), {"symbolic-ref", "HEAD"}), "refs/heads/fresh\n");
}

// A tracked file deleted and replaced by a folder of untracked files.
TEST_F(RepoRoundTrip, TrackedFileReplacedByAFolder) {
  commit("conf", "one file\n", "conf as a file");
  git(app(), {"push", "-q", "-u", "origin", "main"});
  ASSERT_TRUE(fs::remove_file(app() / "conf"));
  src.file("work/app/conf/a.txt", "now a folder\n");
  src.file("work/app/conf/deeper/b.txt", "b\n");
  round_trip();
  expect_rebuilt_equal();
  EXPECT_EQ(fs::read_file(rebuilt() / "conf" / "deeper" / "b.txt").value_or(""), "b\n");
}

// Execute bits of tracked files changed in content or mode, of an untracked script, and of a
// script in a plain folder.
TEST_F(RepoRoundTrip, ExecuteBitsComeBack) {
  CARRIVO_SKIP_ON_WINDOWS("Windows files carry no execute bit to set or to see");
  src.file("work/app/run.sh", "#!/bin/sh\necho one\n");
  src.file("work/app/off.sh", "#!/bin/sh\necho off\n");
  ASSERT_TRUE(fs::set_mode(app() / "run.sh", 0755));
  ASSERT_TRUE(fs::set_mode(app() / "off.sh", 0755));
  git(app(), {"add", "run.sh", "off.sh"});
  git(app(), {"commit", "-q", "-m", "scripts"});
  git(app(), {"push", "-q", "-u", "origin", "main"});
  src.file("work/app/run.sh", "#!/bin/sh\necho two\n");  // rewriting keeps the mode
  ASSERT_TRUE(fs::set_mode(app() / "off.sh", 0644));      // a mode change only
  src.file("work/app/new.sh", "#!/bin/sh\n");
  ASSERT_TRUE(fs::set_mode(app() / "new.sh", 0755));
  src.file("work/tools/go.sh", "#!/bin/sh\n");
  ASSERT_TRUE(fs::set_mode(src.path("work/tools/go.sh"), 0755));
  round_trip();
  expect_rebuilt_equal();
  EXPECT_TRUE(executable(rebuilt() / "run.sh"));
  EXPECT_FALSE(executable(rebuilt() / "off.sh"));
  EXPECT_TRUE(executable(rebuilt() / "new.sh"));
  EXPECT_TRUE(executable(out.path("target/work/tools/go.sh")));
}

}  // namespace
}  // namespace carrivo::testing
