// Test fixture for everything that runs git: a temp folder, git configured in isolation (no user or
// system configuration, fixed author and dates), helpers to make fixture repositories with the real
// git, and fake `git` scripts on PATH for what real git cannot show.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/skip.hpp"
#include "support/temp_tree.hpp"

// For the tests that put a stand-in git on PATH: it is a POSIX shell script.
#define CARRIVO_SKIP_WITH_STAND_IN_GIT() CARRIVO_SKIP_ON_WINDOWS("the stand-in git is a POSIX shell script")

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
    for (const auto& [name, value] : vars) {
      saved_.emplace_back(name, platform::get_env(name));
      platform::set_env(name, value);
    }
    platform::unset_env("CARRIVO_FULL_BUNDLE_MAX_BYTES");
    tree_.file("home/gitconfig", "[init]\n\tdefaultBranch = main\n[protocol \"file\"]\n\tallow = always\n");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        platform::set_env(name, *value);
      else
        platform::unset_env(name);
    }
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

  // Puts an executable script named `git` first on PATH for the rest of the test (a test that calls
  // this starts with CARRIVO_SKIP_WITH_STAND_IN_GIT).
  void fake_git(std::string_view body) {
    tree_.file("fakebin/git", std::string("#!/bin/sh\n") + std::string(body) + "\n");
    ASSERT_TRUE(platform::fs::set_mode(tree_.path("fakebin/git"), 0755));
    platform::set_env("PATH", tree_.text("fakebin") + ":" + platform::get_env("PATH").value_or(""));
  }

  carrivo::testing::TempTree tree_{"git"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

}  // namespace carrivo::git::testing
