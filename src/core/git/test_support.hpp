// Test fixture for everything that runs git: a temp folder, git configured in isolation (no user or
// system configuration, fixed author and dates), helpers to make fixture repositories with the real
// git, and fake `git` scripts on PATH for what real git cannot show.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/program.hpp"
#include "support/scoped_env.hpp"
#include "support/skip.hpp"
#include "support/temp_tree.hpp"

namespace carrivo::git::testing {

class GitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::pair<const char*, std::string> vars[] = {
        {"HOME", tree_.text("home")},
        {"GIT_CONFIG_GLOBAL", tree_.text("home/gitconfig")},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_AUTHOR_NAME", "Tester"},
        {"GIT_AUTHOR_EMAIL", "tester@example.org"},
        {"GIT_AUTHOR_DATE", "2024-01-02T03:04:05Z"},
        {"GIT_COMMITTER_NAME", "Tester"},
        {"GIT_COMMITTER_EMAIL", "tester@example.org"},
        {"GIT_COMMITTER_DATE", "2024-01-02T03:04:05Z"},
        {"CARRIVO_FULL_BUNDLE_MAX_BYTES", ""},
        {"PATH", platform::get_env("PATH").value_or("/usr/bin:/bin")},
    };
    for (const auto& [name, value] : vars) env_.set(name, value);
    env_.unset("CARRIVO_FULL_BUNDLE_MAX_BYTES");
    tree_.file("home/gitconfig", "[init]\n\tdefaultBranch = main\n[protocol \"file\"]\n\tallow = always\n");
  }
  // Runs the real git in `dir` (relative to the temp folder, or "" for it) and returns its standard
  // output; a failure fails the test.
  std::string git(std::string_view dir, std::vector<std::string> args, std::string_view input = {}) {
    platform::process::SpawnOptions o;
    o.argv = {"git", "-C", tree_.text(dir)};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.search_path = true;
    o.stdin_mode = input.empty() ? platform::process::Stdio::Null : platform::process::Stdio::Pipe;
    o.stdout_mode = platform::process::Stdio::Pipe;
    o.stderr_mode = platform::process::Stdio::Pipe;
    auto r = platform::process::run(o, input);
    EXPECT_TRUE(r && r->status.success()) << "git " << ::testing::PrintToString(args) << ": "
                                          << (r ? r->err : r.error().message);
    return r ? r->out : std::string();
  }

  // A repository with one commit of `file` (content "one\n") on branch main.
  void make_repo(std::string_view dir) {
    tree_.dir(dir);
    git(dir, {"init", "-q"});
    tree_.file(std::string(dir) + "/file", "one\n");
    git(dir, {"add", "file"});
    git(dir, {"commit", "-q", "-m", "first"});
  }

  // Puts a stand-in `git` that runs these steps (tests/support/stand_in/main.cpp) first on PATH for
  // the rest of the test.
  void fake_git(std::string_view steps) {
    stand_in("fakebin/git", steps);
    if (!on_path_) {
      env_.set("PATH", tree_.text("fakebin") + (carrivo::test::kWindows ? ";" : ":") +
                           platform::get_env("PATH").value_or(""));
      on_path_ = true;
    }
  }

  // The real git found on PATH, for a stand-in that hands calls on to it.
  static std::string real_git() {
    for (const std::string& dir : platform::split_search_path(platform::get_env("PATH").value_or(""))) {
      if (dir.empty()) continue;
      const platform::fs::Path candidate = platform::fs::path_from_utf8(dir) / (carrivo::test::kWindows ? "git.exe" : "git");
      if (!platform::fs::is_missing(candidate)) return platform::fs::path_to_utf8(candidate);
    }
    return "/usr/bin/git";
  }

  // Makes `file` (relative to the temp folder, ".exe" added on Windows) a stand-in program that
  // runs these steps; returns its path.
  std::string stand_in(std::string_view file, std::string_view steps) {
    return carrivo::testing::stand_in(tree_, std::string(file), steps);
  }

  carrivo::testing::TempTree tree_{"git"};
  carrivo::testing::ScopedEnv env_;
  bool on_path_ = false;
};

}  // namespace carrivo::git::testing
