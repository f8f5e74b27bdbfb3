/*
 * Checks the two command builders from both sides: by reading the argv and environment changes
 * they hand back, and by running the real git on throwaway repositories whose configuration works
 * against them. The helpers rebuild what the child would see, read the numbered GIT_CONFIG pairs
 * out of it and build the filter settings to compare with. Filter names are remembered per folder
 * for the life of the process, so a repository's filters have to be configured before the first
 * safe_git_command or repo_filter_names on it.
 */
#include "core/git/command.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/git/runner.hpp"
#include "core/git/test_support.hpp"
#include "support/skip.hpp"

namespace carrivo::git {
namespace {

// The value a variable has in the child: the last change to it, else the inherited value.
std::optional<std::string> child_env(const GitCommand& c, std::string_view name) {
  // Searched from the back because the later entry wins. A removal is an entry holding nullopt and
  // ends the search as well, so the inherited value cannot show through it.
  for (auto it = c.env.rbegin(); it != c.env.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return platform::get_env(name);
}

// Reads the pairs as git does, by number from 0 up to the count. A number without a variable gives
// "<unset>" instead of being dropped, so a count that is too high fails the comparison.
std::vector<ConfigPair> config_pairs(const GitCommand& c) {
  std::vector<ConfigPair> pairs;
  const auto count = child_env(c, "GIT_CONFIG_COUNT");
  EXPECT_TRUE(count);
  for (int i = 0; i < std::stoi(count.value_or("0")); ++i) {
    pairs.emplace_back(child_env(c, fmt::format("GIT_CONFIG_KEY_{}", i)).value_or("<unset>"),
                       child_env(c, fmt::format("GIT_CONFIG_VALUE_{}", i)).value_or("<unset>"));
  }
  return pairs;
}

// The order matters, since the tests compare whole lists. An empty command leaves the content as
// it is, and required=false keeps git from treating the missing command as a failure.
std::vector<ConfigPair> filter_off(const std::string& name) {
  return {{"filter." + name + ".clean", ""},
          {"filter." + name + ".smudge", ""},
          {"filter." + name + ".process", ""},
          {"filter." + name + ".required", "false"}};
}

template <class... V>
std::vector<ConfigPair> concat(V... parts) {
  // The fold appends the lists from left to right: two filter_off lists give eight pairs, the
  // first name's four in front.
  std::vector<ConfigPair> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

using CommandTest = testing::GitTest;

TEST_F(CommandTest, BaseEnvironmentOverridesTheUsersValues) {
  make_repo("repo");
  platform::set_env("GIT_DIR", tree_.text("elsewhere"));
  platform::set_env("GIT_SSH_COMMAND", "touch pwned");
  platform::set_env("LC_ALL", "de_DE.UTF-8");
  const GitCommand c = git_command();
  EXPECT_EQ(c.argv, std::vector<std::string>{"git"});
  // GIT_DIR and GIT_SSH_COMMAND are set in this process, so for them nullopt proves a removal
  // entry; the others may simply be unset here.
  for (const char* removed : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_CONFIG_PARAMETERS",
                              "GIT_CONFIG_COUNT", "GIT_SSH_COMMAND", "GIT_EXTERNAL_DIFF", "GIT_PAGER"}) {
    EXPECT_EQ(child_env(c, removed), std::nullopt) << removed;
  }
  for (auto [name, value] : {std::pair{"GIT_TERMINAL_PROMPT", "0"}, std::pair{"GIT_NO_LAZY_FETCH", "1"},
                             std::pair{"LC_ALL", "C"}, std::pair{"LANG", "C"},
                             std::pair{"GIT_OPTIONAL_LOCKS", "0"}}) {
    EXPECT_EQ(child_env(c, name), value) << name;
  }
  // The real git, with GIT_DIR pointing elsewhere, still finds the folder's own repository.
  auto top = run_git_short([&] {
    // "-C" does not outrank GIT_DIR, so rev-parse would not answer with this folder if the
    // variable reached git.
    GitCommand s = safe_git_command(tree_.path("repo"));
    s.argv.insert(s.argv.end(), {"rev-parse", "--show-toplevel"});
    return s;
  }());
  // Done before the ASSERT, which leaves the function on failure and would skip these lines.
  platform::unset_env("GIT_DIR");
  platform::unset_env("GIT_SSH_COMMAND");
  platform::unset_env("LC_ALL");
  ASSERT_TRUE(top) << top.error().message();
  std::string repo = tree_.text("repo");
  if (carrivo::test::kWindows) std::replace(repo.begin(), repo.end(), '\\', '/');  // git prints '/' there
  EXPECT_EQ(*top, repo);
}

TEST_F(CommandTest, FiltersAreSwitchedOffThroughTheEnvironment) {
  make_repo("plain");
  make_repo("two");
  git("two", {"config", "filter.lfs.clean", "git-lfs clean"});
  git("two", {"config", "filter.crypt.smudge", "decrypt"});
  git("two", {"config", "filter.crypt.clean", "encrypt"});
  // Neither this key nor the next names a driver: one has no part after the name, the other an
  // empty name. Both must be absent from the list expected for "two".
  git("two", {"config", "filter.x", "no second dot"});
  git("two", {"config", "filter..clean", "empty name"});
  make_repo("upper");
  // Driver names are case-sensitive, so "LFS" does not stand in for "lfs", which is still added
  // after it.
  git("upper", {"config", "filter.LFS.clean", "x"});
  make_repo("dotted");
  // The name is all that lies between the first and the last dot, here "a.b".
  git("dotted", {"config", "filter.a.b.smudge", "x"});

  EXPECT_EQ(config_pairs(safe_git_command(tree_.path("plain"))), filter_off("lfs"));
  // A configured "lfs" keeps its place and is not added twice, and "crypt" appears once although
  // two of its keys are set.
  EXPECT_EQ(config_pairs(safe_git_command(tree_.path("two"))), concat(filter_off("lfs"), filter_off("crypt")));
  EXPECT_EQ(config_pairs(safe_git_command(tree_.path("upper"))), concat(filter_off("LFS"), filter_off("lfs")));
  EXPECT_EQ(config_pairs(safe_git_command(tree_.path("dotted"))), concat(filter_off("a.b"), filter_off("lfs")));

  // The diff writer's pairs come after the filters.
  const std::vector<ConfigPair> extra = {{"diff.noprefix", "false"}, {"color.ui", "false"}};
  EXPECT_EQ(config_pairs(safe_git_command(tree_.path("plain"), extra)), concat(filter_off("lfs"), extra));

  const GitCommand c = safe_git_command(tree_.path("plain"));
  const std::vector<std::string> args(c.argv.begin(), c.argv.begin() + 3);
  EXPECT_EQ(args, (std::vector<std::string>{"git", "-C", tree_.text("plain")}));
  // Index 6 is the second "-c" setting: 0 to 2 are git, "-C" and the folder, then each setting
  // takes two places.
  EXPECT_EQ(c.argv.at(6), std::string("core.hooksPath=") + platform::process::null_device());
}

TEST_F(CommandTest, FilterNamesAreAskedOncePerFolder) {
  make_repo("repo");
  EXPECT_EQ(repo_filter_names(tree_.path("repo")), std::vector<std::string>{});
  // Configured after the first question, so the empty answers below can only be the remembered
  // ones.
  git("repo", {"config", "filter.crypt.clean", "encrypt"});
  // Neither the same folder nor the same folder with a trailing separator asks git again.
  EXPECT_EQ(repo_filter_names(tree_.path("repo")), std::vector<std::string>{});
  EXPECT_EQ(repo_filter_names(tree_.text("repo") + "/"), std::vector<std::string>{});
  EXPECT_TRUE(is_git_available());
}

TEST_F(CommandTest, NoHookMonitorOrFilterOfTheRepositoryRuns) {
  CARRIVO_SKIP_ON_WINDOWS(
      "NUL is a device name there, so the folder repo/NUL cannot be created, and the hooks, monitor and "
      "filter of this fixture are shell scripts");
  make_repo("repo");
  const std::string marker = tree_.text("ran");
  // Whichever helper runs appends its own path to the marker, so one run is enough to create the
  // file. The closing cat passes the input on, as a clean filter must.
  const std::string script = "#!/bin/sh\necho \"$0\" >> '" + marker + "'\ncat\n";
  for (const char* hook : {"repo/.git/hooks/pre-commit", "repo/NUL/pre-commit", "repo/tools/monitor",
                           "repo/tools/clean"}) {
    tree_.file(hook, script);
    ASSERT_TRUE(platform::fs::set_mode(tree_.path(hook), 0755));
  }
  git("repo", {"add", "NUL", "tools"});
  // The pre-commit hook is already in place and would create the marker here without --no-verify.
  git("repo", {"commit", "-q", "--no-verify", "-m", "tools"});
  // Outside Windows this is a relative folder name and leads to the tracked NUL folder with its
  // own pre-commit.
  git("repo", {"config", "core.hooksPath", "NUL"});
  git("repo", {"config", "core.fsmonitor", tree_.text("repo/tools/monitor")});
  git("repo", {"config", "filter.crypt.clean", tree_.text("repo/tools/clean")});
  // With required=true and an empty clean command "git add" would fail, so its success below also
  // shows that required was overridden.
  git("repo", {"config", "filter.crypt.required", "true"});
  tree_.file("repo/.gitattributes", "*.txt filter=crypt\n");
  tree_.file("repo/a.txt", "secret\n");

  // Each command tempts a different helper: status the monitor, add the clean filter, commit the
  // hook.
  for (std::vector<std::string> args : {std::vector<std::string>{"status", "--porcelain"},
                                        std::vector<std::string>{"add", "-A"},
                                        std::vector<std::string>{"commit", "-q", "-m", "x"}}) {
    GitCommand c = safe_git_command(tree_.path("repo"));
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    auto r = run_git_short(std::move(c));
    EXPECT_TRUE(r) << args[0] << ": " << r.error().message();
  }
  EXPECT_TRUE(platform::fs::is_missing(tree_.path("ran")));
  // The same repository through a plain git does run them: the settings above are what stops them.
  tree_.file("repo/b.txt", "more\n");
  git("repo", {"add", "b.txt"});
  git("repo", {"commit", "-q", "-m", "y"});
  EXPECT_FALSE(platform::fs::is_missing(tree_.path("ran")));
}

}  // namespace
}  // namespace carrivo::git
