#include "core/repo/capture/repo_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/cancel/cancel.hpp"
#include "core/discover/agent_files.hpp"
#include "core/git/test_support.hpp"
#include "core/pack/pack.hpp"
#include "support/skip.hpp"

namespace carrivo::repo {
namespace {

class RepoSearchTest : public git::testing::GitTest {
 protected:
  RepoSearchResult search(std::string_view dir, std::vector<std::string> skip = {"node_modules", "vendor"}) {
    pack::ScanOptions o;
    o.skip_names = std::move(skip);
    return find_repositories(tree_.path(dir), o);
  }
  std::vector<std::string> found(const RepoSearchResult& r) {
    std::vector<std::string> rel;
    const std::string base = tree_.text("root");
    for (const auto& c : r.candidates) {
      std::string one = fs::path_to_utf8(c.path).substr(base.size());
      if (carrivo::test::kWindows) std::replace(one.begin(), one.end(), '\\', '/');  // shown with backslashes there
      rel.push_back(std::move(one));
    }
    return rel;
  }
};

TEST_F(RepoSearchTest, WalkFindsRepositoriesWithinItsRules) {
  make_repo("root/top");
  make_repo("root/top/inner");       // inside a recorded repository: never searched
  tree_.file("root/broken/.git");    // not accepted by git: a plain folder
  tree_.file("root/caps/.GIT");      // ".git" only where names ignore case
  make_repo("root/broken/sub");
  make_repo("root/node_modules/dep");  // a skip name without .git: not entered
  make_repo("root/vendor");            // a skip name holding .git: inspected
  // Names are compared byte for byte; Windows folders, whose names ignore case, cannot show it.
  if (!carrivo::test::kWindows) make_repo("root/Node_Modules/dep");
  make_repo("elsewhere/linked");
  tree_.link("root/link", tree_.text("elsewhere"), true);  // links to folders are never entered
  make_repo("root/d1/d2/d3/d4/d5/d6/d7/d8");
  tree_.dir("root/e1/e2/e3/e4/e5/e6/e7/e8/e9");
  make_repo("root/e1/e2/e3/e4/e5/e6/e7/e8/e9/too-deep");

  const auto r = search("root");
  std::vector<std::string> expected = {"/broken/sub", "/d1/d2/d3/d4/d5/d6/d7/d8", "/top", "/vendor"};
  if (!carrivo::test::kWindows) expected.insert(expected.begin(), "/Node_Modules/dep");
  EXPECT_EQ(found(r), expected);
  std::vector<std::string> warnings = {
      tree_.text("root/broken") + ": .git here is not a valid repository: treated as a plain folder",
      "repository search does not go deeper than 8 levels; deeper repositories may be missing"};
  // Windows names ignore case: there ".GIT" is the folder's .git, and not a repository.
  if (carrivo::test::kWindows)
    warnings.insert(warnings.begin(),
                    tree_.text("root/caps") + ": .git here is not a valid repository: treated as a plain folder");
  EXPECT_EQ(r.warnings, warnings);
  const std::size_t top = carrivo::test::kWindows ? 2 : 3;
  ASSERT_GT(r.candidates.size(), top);
  EXPECT_EQ(r.candidates[top].name, "top");
  EXPECT_EQ(r.candidates[top].branch, "main");
  EXPECT_FALSE(r.candidates[top].git_file);

  // A chosen folder that is itself a repository is the only candidate.
  EXPECT_EQ(search("root/top").candidates.size(), 1u);
  // A cancelled search stops silently.
  pack::ScanOptions cancelled;
  auto flag = carrivo::make_cancel_flag();
  flag->store(true);
  cancelled.cancel = flag;
  EXPECT_TRUE(find_repositories(tree_.path("root"), cancelled).candidates.empty());
}

// The walks after the search read the folders it listed from what it kept: they must find exactly
// what their own listings find, also where the search does not go (deep, skipped, a repository).
TEST_F(RepoSearchTest, KeptListingsGiveTheLaterWalksWhatTheirOwnListingsGive) {
  make_repo("root/repo");
  tree_.file("root/repo/CLAUDE.md", "r");
  tree_.file("root/broken/.git");
  tree_.file("root/broken/AGENTS.md", "b");
  tree_.file("root/.claude/settings.json", "{}");
  tree_.file("root/out/CLAUDE.md", "o");  // skipped by the pack and the search, entered for agent files
  tree_.file("root/node_modules/m/index.js", "m");
  tree_.file("root/d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/deep.txt", "deep");
  tree_.file("root/a/b/c/CLAUDE.md", "c");
  tree_.link("root/a/link", "b", true);
  tree_.link("root/dangling", "nowhere", false);

  pack::ScanOptions o = pack::default_scan_options();
  pack::FolderListings kept;
  const auto r = find_repositories(tree_.path("root"), o, &kept);
  ASSERT_EQ(found(r), std::vector<std::string>{"/repo"});
  EXPECT_FALSE(kept.empty());
  EXPECT_EQ(r.warnings, search("root", o.skip_names).warnings);

  const auto agents_kept = discover::find_agent_files(tree_.path("root"), &kept);
  const auto agents_own = discover::find_agent_files(tree_.path("root"));
  EXPECT_EQ(agents_kept.files, agents_own.files);
  EXPECT_EQ(agents_kept.notes, agents_own.notes);
  EXPECT_EQ(agents_kept.bytes, agents_own.bytes);
  EXPECT_EQ(discover::find_agent_files(r.candidates[0].path, &kept).files,
            discover::find_agent_files(r.candidates[0].path).files);

  o.left_out = {r.candidates[0].path};
  auto packed_kept = pack::pack_folder(tree_.path("root"), "root", o, &kept);
  auto packed_own = pack::pack_folder(tree_.path("root"), "root", o);
  ASSERT_TRUE(packed_kept && packed_own);
  EXPECT_EQ(packed_kept->warnings, packed_own->warnings);
  EXPECT_EQ(packed_kept->size, packed_own->size);
  ASSERT_EQ(packed_kept->entries.size(), packed_own->entries.size());
  for (std::size_t i = 0; i < packed_own->entries.size(); ++i) {
    const auto& a = packed_kept->entries[i];
    const auto& b = packed_own->entries[i];
    EXPECT_EQ(a.p, b.p);
    EXPECT_EQ(a.t, b.t) << b.p;
    EXPECT_EQ(a.size, b.size) << b.p;
    EXPECT_EQ(a.mode, b.mode) << b.p;
    EXPECT_EQ(a.target, b.target) << b.p;
  }
  EXPECT_TRUE(std::any_of(packed_own->entries.begin(), packed_own->entries.end(),
                          [](const auto& e) { return e.p == "d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/deep.txt"; }));
}

TEST_F(RepoSearchTest, FolderLimit) {
  // The chosen folder and 19999 below it: exactly the limit, no warning.
  tree_.dir("root");
  for (int i = 0; i < 19999; ++i) ASSERT_TRUE(fs::create_dir(tree_.path("root/f" + std::to_string(i))));
  EXPECT_TRUE(search("root").warnings.empty());
  ASSERT_TRUE(fs::create_dir(tree_.path("root/one-more")));
  EXPECT_EQ(search("root").warnings, std::vector<std::string>{"repository search stopped after 20000 folders; some "
                                                              "repositories may be missing"});
}

TEST_F(RepoSearchTest, InspectionFindings) {
  make_repo("detached");
  git("detached", {"checkout", "-q", "--detach"});
  tree_.dir("unborn");
  git("unborn", {"init", "-q"});
  make_repo("fork");
  git("fork", {"remote", "add", "upstream", "https://user:secret@example.org/u.git"});
  git("fork", {"remote", "add", "zfork", "https://example.org/f.git"});
  make_repo("nourl");
  git("nourl", {"config", "remote.we\x1b" "ird.fetch", "+refs/heads/*:refs/remotes/x/*"});
  make_repo("tracking");
  git("", {"clone", "-q", tree_.text("tracking"), tree_.text("clone")});
  tree_.file("clone/.gitmodules", "");
  tree_.file("clone/.gitattributes", "*.bin filter=lfs diff=lfs\n");

  struct Case {
    const char* dir;
    std::vector<std::string> warnings;
    bool head;
    std::optional<std::string> branch, remote, upstream;
  } cases[] = {
      {"detached", {"detached HEAD", "no remote"}, true, std::nullopt, std::nullopt, std::nullopt},
      {"unborn", {"no commits yet (unborn repository)", "no remote"}, false, "main", std::nullopt, std::nullopt},
      {"fork", {}, true, "main", "https://user:secret@example.org/u.git", std::nullopt},
      {"nourl", {"remote we\\u{1B}ird has no URL"}, true, "main", std::nullopt, std::nullopt},
      {"clone", {}, true, "main", tree_.text("tracking"), "origin/main"},
  };
  for (const auto& c : cases) {
    auto cand = inspect_repository(tree_.path(c.dir));
    ASSERT_TRUE(cand) << c.dir << ": " << cand.error().message();
    EXPECT_EQ(cand->warnings, c.warnings) << c.dir;
    EXPECT_EQ(cand->head.has_value(), c.head) << c.dir;
    EXPECT_EQ(cand->branch, c.branch) << c.dir;
    EXPECT_EQ(cand->remote_url, c.remote) << c.dir;
    EXPECT_EQ(cand->upstream, c.upstream) << c.dir;
  }
  auto clone = inspect_repository(tree_.path("clone"));
  ASSERT_TRUE(clone);
  EXPECT_TRUE(clone->has_submodules);
  EXPECT_TRUE(clone->uses_lfs);
  EXPECT_EQ(clone->head->size(), 40u);

  // A linked worktree has a .git file.
  git("tracking", {"worktree", "add", "-q", tree_.text("wt"), "-b", "side"});
  auto wt = inspect_repository(tree_.path("wt"));
  ASSERT_TRUE(wt) << wt.error().message();
  EXPECT_TRUE(wt->git_file);
  EXPECT_EQ(wt->branch, "side");
}

TEST_F(RepoSearchTest, DubiousOwnershipIsKeptWithTheSafeDirectoryHint) {
  make_repo("theirs");
  platform::process::SpawnOptions chown;
  chown.argv = {"chown", "-R", "65534", tree_.text("theirs")};
  chown.search_path = true;
  auto done = platform::process::run(chown);
  if (!done || !done->status.success()) GTEST_SKIP() << "cannot give the repository to another user here";
  auto r = search("theirs");
  ASSERT_EQ(r.candidates.size(), 1u);
  const auto& c = r.candidates[0];
  EXPECT_EQ(c.warnings, std::vector<std::string>{"git refuses this repository (dubious ownership): run `git config "
                                                 "--global --add safe.directory \"" +
                                                 tree_.text("theirs") + "\"` and retry"});
  EXPECT_TRUE(has_dubious_ownership_warning(c.warnings));
  EXPECT_FALSE(c.head || c.branch);
  EXPECT_FALSE(has_dubious_ownership_warning({"detached HEAD", "x: git refuses this repository (dubious ownership)"}));
}

TEST(SameFolder, ComparisonForm) {
  EXPECT_TRUE(same_folder(fs::path_from_utf8("C:\\Users\\Me\\Repo\\"), fs::path_from_utf8("c:/users/me/repo")));
  EXPECT_TRUE(same_folder(fs::path_from_utf8("//?/C:/X"), fs::path_from_utf8("c:/x///")));
  EXPECT_FALSE(same_folder(fs::path_from_utf8("/a/b"), fs::path_from_utf8("/a/c")));
}

}  // namespace
}  // namespace carrivo::repo
