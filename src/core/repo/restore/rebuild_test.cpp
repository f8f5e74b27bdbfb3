#include "core/repo/restore/repo_restore.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/discover/scan_options.hpp"
#include "core/git/test_git.hpp"
#include "core/repo/capture/capture.hpp"
#include "core/repo/capture/repo_search.hpp"
#include "core/repo/restore/repo_plans.hpp"
#include "core/repo/restore/repo_rules.hpp"

namespace carrivo::repo {
namespace {

namespace fs = platform::fs;
using ::testing::Contains;
using ::testing::HasSubstr;

// Repositories captured with the capture of the backup side, staged into a folder the way a restore
// stages a backup (item files below the item's id), then rebuilt below a target folder.
class Rebuild : public git::testing::GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    if (IsSkipped()) return;
    saved_allow_ = platform::get_env(kAllowFileRemoteVar);
    platform::set_env(kAllowFileRemoteVar, "1");
    tree_.dir("pending");
    tree_.dir("staging");
  }
  void TearDown() override {
    if (saved_allow_) platform::set_env(kAllowFileRemoteVar, *saved_allow_);
    else platform::unset_env(kAllowFileRemoteVar);
    GitTest::TearDown();
  }

  std::string abs(std::string_view rel) { return tree_.text(rel); }

  void write(std::string_view rel, std::string_view content) { tree_.file(rel, content); }

  // Captures the repository at `dir` as "repos/<name>" and stages its items.
  void capture(std::string_view dir, const std::string& name = "app") {
    auto candidate = inspect_repository(tree_.path(dir));
    ASSERT_TRUE(candidate) << candidate.error();
    auto captured = capture_repository(*candidate, "repos/" + name, "repos-files/" + name, {},
                                       discover::default_scan_options(), tree_.path("pending"));
    ASSERT_TRUE(captured) << captured.error().message();
    stage_item(captured->repo_item);
    if (captured->files_item) stage_item(*captured->files_item);
  }

  void stage_item(const pack::PackedItem& packed) {
    manifest::Item item;
    item.id = "i" + std::to_string(staged_.manifest.items.size());
    item.kind = packed.kind;
    item.name = packed.name;
    item.secret = packed.secret;
    item.entries = packed.entries;
    item.size = packed.size;
    const fs::Path dir = staged_.folder / item.id;
    ASSERT_TRUE(fs::create_dirs(dir));
    for (const auto& e : packed.entries) {
      const fs::Path to = dir / fs::path_from_utf8(e.p);
      if (e.t == manifest::EntryKind::Folder) {
        ASSERT_TRUE(fs::create_dirs(to));
      } else if (e.t == manifest::EntryKind::File) {
        ASSERT_TRUE(fs::create_dirs(to.parent_path()));
        auto bytes = fs::read_file(packed.source / fs::path_from_utf8(e.p));
        ASSERT_TRUE(bytes) << e.p;
        ASSERT_TRUE(fs::write_file(to, *bytes));
      }
    }
    staged_.manifest.items.push_back(std::move(item));
  }

  std::vector<RepoPlan> plans(ConflictPolicy policy = ConflictPolicy::Backup) {
    auto p = prepare_repo_restores(staged_, tree_.path("target"));
    set_repo_conflict_policies(p, policy, {});
    return p;
  }

  RepoRestore restore_one(const RepoPlan& plan, CancelFlag cancel = nullptr,
                          std::function<void(const std::string&)> on_line = {}) {
    return restore_repository(plan, std::chrono::seconds(120),
                              [&](const std::string& line) {
                                lines_.push_back(line);
                                if (on_line) on_line(line);
                              },
                              cancel);
  }

  // What must come out equal to the source.
  struct Shape {
    std::string head, branch, refs, status, cached, unstaged, untracked, index;
    bool operator==(const Shape&) const = default;
    friend void PrintTo(const Shape& s, std::ostream* os) {
      *os << "\nhead " << s.head << "branch " << s.branch << "refs\n" << s.refs << "status\n" << s.status
          << "cached\n" << s.cached << "unstaged\n" << s.unstaged << "untracked\n" << s.untracked << "index\n"
          << s.index;
    }
  };
  Shape shape(std::string_view dir) {
    Shape s;
    s.head = git_maybe(dir, {"rev-parse", "-q", "--verify", "HEAD"});
    s.branch = git_maybe(dir, {"symbolic-ref", "-q", "HEAD"});
    s.refs = git(dir, {"for-each-ref", "--format=%(refname) %(objectname) %(objecttype)", "refs/heads", "refs/tags"});
    s.status = git(dir, {"status", "--porcelain", "--untracked-files=all"});
    s.cached = git(dir, {"diff", "--cached", "--binary"});
    s.unstaged = git(dir, {"diff", "--binary"});
    s.untracked = git(dir, {"ls-files", "--others", "--exclude-standard"});
    s.index = git(dir, {"ls-files", "-s"});
    return s;
  }
  std::string git_maybe(std::string_view dir, std::vector<std::string> args) {
    platform::process::SpawnOptions o;
    o.argv = {"git", "-C", tree_.text(dir)};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.search_path = true;
    o.stdout_mode = platform::process::Stdio::Pipe;
    o.stderr_mode = platform::process::Stdio::Pipe;
    auto r = platform::process::run(o);
    return r ? r->out : std::string();
  }

  // A repository with history on two branches, an annotated and a plain tag, an executable file, a
  // remote that lacks the last commit, staged, unstaged, deleted and untracked changes.
  void make_rich_repo(std::string_view dir) {
    make_repo(dir);
    const std::string d(dir);
    write(d + "/run.sh", "#!/bin/sh\necho hi\n");
    ASSERT_TRUE(fs::set_mode(tree_.path(d + "/run.sh"), 0755));
    write(d + "/b.txt", "bee\n");
    write(d + "/keep.txt", "keep\n");
    git(dir, {"add", "run.sh", "b.txt", "keep.txt"});
    git(dir, {"commit", "-q", "-m", "second"});
    git(dir, {"tag", "-a", "v1", "-m", "release one"});
    git(dir, {"branch", "feature"});
    git("", {"clone", "-q", "--bare", abs(dir), abs("remote.git")});
    git(dir, {"remote", "add", "origin", abs("remote.git")});
    git(dir, {"fetch", "-q", "origin"});
    git(dir, {"branch", "-q", "--set-upstream-to=origin/main", "main"});
    write(d + "/c.txt", "unpushed\n");
    git(dir, {"add", "c.txt"});
    git(dir, {"commit", "-q", "-m", "third, never pushed"});
    git(dir, {"tag", "light"});
    // Working changes.
    write(d + "/file", "two\n");
    git(dir, {"add", "file"});
    write(d + "/file", "three\n");  // staged and unstaged differ
    write(d + "/new.txt", "new\n");
    git(dir, {"add", "new.txt"});
    git(dir, {"rm", "-q", "b.txt"});
    write(d + "/keep.txt", "changed, not staged\n");
    write(d + "/untracked.txt", "loose\n");
    write(d + "/intent.txt", "intended\n");
    git(dir, {"add", "-N", "intent.txt"});
  }

  restore::stage::StagedBackup staged_{tree_.path("staging"), {}, {}, {}};
  std::vector<std::string> lines_;
  std::optional<std::string> saved_allow_;
};

std::vector<std::string> step_names(const RepoRestore& r) {
  std::vector<std::string> names;
  for (const auto& s : r.steps) names.push_back(fmt::format("{}:{}", s.name, s.ok ? "ok" : "failed"));
  return names;
}

TEST_F(Rebuild, FromAReachableRemoteComesOutEqual) {
  make_rich_repo("src/app");
  capture("src/app");
  auto p = plans();
  ASSERT_EQ(p.size(), 1u);
  ASSERT_FALSE(p[0].cannot_restore) << *p[0].cannot_restore;
  EXPECT_EQ(p[0].method, RepoMethod::Clone);
  auto r = restore_one(p[0]);
  EXPECT_EQ(r.outcome, RepoOutcome::restored()) << r.outcome.text << "\n" << ::testing::PrintToString(r.warnings);
  EXPECT_EQ(shape("target/app"), shape("src/app"));
  EXPECT_EQ(git("target/app", {"rev-parse", "--abbrev-ref", "main@{upstream}"}), "origin/main\n");
  EXPECT_EQ(fs::symlink_status(tree_.path("target/app/run.sh"))->mode & 0111, 0111u);
  EXPECT_THAT(step_names(r), Contains("clone:ok"));
  EXPECT_THAT(step_names(r), Contains("bundle:ok"));
  EXPECT_THAT(repo_report_line(r), HasSubstr("app: restored; branch main at "));
}

TEST_F(Rebuild, WithTheRemoteGoneComesFromTheBundle) {
  make_rich_repo("src/app");
  capture("src/app");
  ASSERT_TRUE(fs::remove_all(tree_.path("remote.git")));
  auto p = plans();
  ASSERT_EQ(p[0].method, RepoMethod::Clone);
  ASSERT_EQ(p[0].usable_bundle_kind, "full");
  auto r = restore_one(p[0]);
  EXPECT_EQ(r.outcome, RepoOutcome::restored()) << r.outcome.text;
  const std::vector<std::string> first = {"clone:failed", "init:ok", "remote:ok", "bundle:ok"};
  const auto names = step_names(r);
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4), first);
  EXPECT_THAT(r.warnings, Contains(HasSubstr("clone failed (")));
  EXPECT_THAT(r.warnings, Contains("upstream origin/main could not be set"));
  EXPECT_EQ(shape("target/app"), shape("src/app"));
  EXPECT_EQ(git("target/app", {"remote", "get-url", "origin"}), abs("remote.git") + "\n");
}

TEST_F(Rebuild, AnIncrementalBundleWithoutItsRemoteEndsIncompleteWithTheReason) {
  make_rich_repo("src/app");
  platform::set_env("CARRIVO_FULL_BUNDLE_MAX_BYTES", "1");  // only the unpushed commits are bundled
  capture("src/app");
  platform::unset_env("CARRIVO_FULL_BUNDLE_MAX_BYTES");
  ASSERT_TRUE(fs::remove_all(tree_.path("remote.git")));
  auto p = plans();
  ASSERT_EQ(p[0].usable_bundle_kind, "unpushed");
  auto r = restore_one(p[0]);
  ASSERT_EQ(r.outcome.kind, RepoOutcomeKind::Incomplete);
  const std::string short_head = git("src/app", {"rev-parse", "--short=7", "HEAD"}).substr(0, 7);
  EXPECT_THAT(r.outcome.text, HasSubstr(fmt::format("commit {} is not available (the bundle needs the remote, which "
                                                    "was unreachable (", short_head)));
  EXPECT_THAT(r.outcome.text, HasSubstr("); bundle did not verify: "));
  EXPECT_THAT(r.outcome.text, HasSubstr(fmt::format(" (partially restored at {})", abs("target/app"))));
  EXPECT_FALSE(r.short_head);
  EXPECT_THAT(repo_report_line(r), HasSubstr("app: FAILED-INCOMPLETE: "));
  // The working-tree files still came back.
  EXPECT_EQ(*fs::read_file(tree_.path("target/app/untracked.txt")), "loose\n");
}

TEST_F(Rebuild, RepositoryWithoutCommits) {
  tree_.dir("src/app");
  git("src/app", {"init", "-q"});
  git("src/app", {"symbolic-ref", "HEAD", "refs/heads/dev"});
  write("src/app/a.txt", "staged\n");
  git("src/app", {"add", "a.txt"});
  write("src/app/b.txt", "loose\n");
  capture("src/app");
  auto p = plans();
  ASSERT_EQ(p[0].method, RepoMethod::FilesOnly);
  auto r = restore_one(p[0]);
  EXPECT_EQ(r.outcome, RepoOutcome::restored()) << r.outcome.text;
  EXPECT_THAT(step_names(r), Contains("head:ok"));
  EXPECT_EQ(r.steps[1].text, "no commits yet; branch dev");
  EXPECT_EQ(shape("target/app"), shape("src/app"));
}

TEST_F(Rebuild, DetachedHead) {
  make_repo("src/app");
  write("src/app/file", "second\n");
  git("src/app", {"commit", "-q", "-am", "second"});
  write("src/app/file", "stashed\n");
  git("src/app", {"stash", "-q"});
  git("src/app", {"checkout", "-q", "--detach", "HEAD~1"});
  write("src/app/file", "edited while detached\n");
  capture("src/app");
  auto r = restore_one(plans()[0]);
  EXPECT_EQ(r.outcome, RepoOutcome::restored()) << r.outcome.text;
  EXPECT_FALSE(r.branch);
  EXPECT_THAT(r.warnings, Contains("1 stash entry NOT restored"));
  EXPECT_EQ(shape("target/app"), shape("src/app"));
}

TEST_F(Rebuild, ShallowCloneIsClonedAgain) {
  make_rich_repo("upstream");
  git("", {"clone", "-q", "--depth", "1", "file://" + abs("remote.git"), abs("src/app")});
  write("src/app/file", "edited\n");
  capture("src/app");
  auto p = plans();
  ASSERT_EQ(p[0].method, RepoMethod::Clone);
  auto r = restore_one(p[0]);
  EXPECT_EQ(r.outcome, RepoOutcome::restored()) << r.outcome.text;
  EXPECT_THAT(r.warnings, Contains("shallow clone: history is not completed"));
  EXPECT_EQ(git("target/app", {"rev-parse", "HEAD"}), git("src/app", {"rev-parse", "HEAD"}));
  EXPECT_EQ(git("target/app", {"status", "--porcelain"}), git("src/app", {"status", "--porcelain"}));
}

}  // namespace
}  // namespace carrivo::repo
