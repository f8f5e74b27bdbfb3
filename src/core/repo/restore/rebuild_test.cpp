/*
 * Runs whole repository restores against git in a temporary folder tree and checks what comes out.
 * A test builds a source repository, captures it, and has the captured items copied into a staging
 * folder while staged_ collects the matching manifest; plans are then made from staged_ and one of
 * them is executed. Capture therefore has to come before the plans, and many tests remove or alter
 * the remote, the bundle, the record or a staged file after the capture to force a fallback or a
 * failure. Results are judged by outcome, steps and warnings, and mostly by comparing git's own
 * view of source and target. Two derived fixtures add an occupied destination and a staged diff
 * that no longer applies.
 */
#include "core/repo/restore/repo_restore.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "core/pack/scan_options.hpp"
#include "core/git/test_support.hpp"
#include "core/repo/capture/capture.hpp"
#include "core/repo/capture/repo_meta.hpp"
#include "core/repo/capture/repo_search.hpp"
#include "core/repo/restore/repo_plans.hpp"
#include "core/repo/restore/repo_rules.hpp"
#include "support/skip.hpp"

namespace carrivo::repo {
namespace {

namespace fs = platform::fs;
using ::testing::Contains;
using ::testing::HasSubstr;

// Repositories captured with the capture of the backup side, staged into a folder the way a restore
// stages a backup (item files below the item's id), then rebuilt below a target folder.
class Rebuild : public git::testing::GitTest {
 protected:
  // The base set-up may skip the test, and a skip only leaves the function it is raised in, so
  // IsSkipped() is asked here before more folders are made.
  void SetUp() override {
    GitTest::SetUp();
    if (IsSkipped()) return;
    tree_.dir("pending");
    tree_.dir("staging");
  }
  void TearDown() override {
    GitTest::TearDown();
  }

  std::string abs(std::string_view rel) { return tree_.text(rel); }

  void write(std::string_view rel, std::string_view content) { tree_.file(rel, content); }

  // Captures the repository at `dir` as "repos/<name>" and stages its items.
  void capture(std::string_view dir, const std::string& name = "app",
               std::uint64_t full_bundle_limit_kib = kDefaultFullBundleKib) {
    // A failed ASSERT in this helper ends the helper, not the test that called it; the test then
    // runs on with whatever was staged so far.
    auto candidate = inspect_repository(tree_.path(dir));
    ASSERT_TRUE(candidate) << candidate.error().message();
    auto captured = capture_repository(*candidate, "repos/" + name, "repos-files/" + name, {},
                                       pack::default_scan_options(), tree_.path("pending"), full_bundle_limit_kib);
    ASSERT_TRUE(captured) << captured.error().message();
    // The repository item is staged first and the files item, if there is one, second. Tests rely
    // on this order: items[0] holds repo.json, the bundle and staged.diff, and items[1] holds the
    // working-tree files.
    stage_item(captured->repo_item);
    if (captured->files_item) stage_item(*captured->files_item);
  }

  // Copies one packed item into the staging folder and adds its manifest item. An entry that is
  // neither folder nor file, such as a symbolic link, gets nothing on disk here and is carried by
  // its manifest entry alone.
  void stage_item(const pack::PackedItem& packed) {
    manifest::Item item;
    // The id is the number of items staged so far: "i0" for the first, "i1" for the second. It
    // doubles as the folder name, so the item may be added to the manifest only after the id is
    // taken.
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
        // Parents are made for each file as well, so a file does not depend on its folder having
        // an entry of its own or on that entry coming earlier.
        ASSERT_TRUE(fs::create_dirs(to.parent_path()));
        auto bytes = fs::read_file(packed.source / fs::path_from_utf8(e.p));
        ASSERT_TRUE(bytes) << e.p;
        ASSERT_TRUE(fs::write_file(to, *bytes));
      }
    }
    staged_.manifest.items.push_back(std::move(item));
  }

  // Plans are computed afresh from staged_ on each call, so changes to the staged files or the
  // manifest must be made before it. The policy decides what happens to a destination that already
  // exists.
  std::vector<RepoPlan> plans(ConflictPolicy policy = ConflictPolicy::Backup) {
    // The fixtures' origins are local folders.
    auto p = prepare_repo_restores(staged_, tree_.path("target"), true);
    set_repo_conflict_policies(p, policy, {});
    return p;
  }

  RepoRestore restore_one(const RepoPlan& plan, CancelFlag cancel = nullptr,
                          std::function<void(const std::string&)> on_line = {}) {
    // Gives the clone a limit of 120 seconds. Each progress line is recorded first and then handed
    // to on_line while the restore is still running, which is what lets a test cancel at a chosen
    // step.
    return restore_repository(plan, std::chrono::seconds(120),
                              [&](const std::string& line) {
                                lines_.push_back(line);
                                if (on_line) on_line(line);
                              },
                              cancel);
  }

  // What must come out equal to the source.
  struct Shape {
    // Raw output of the git commands in shape(), final newlines included. An empty head means no
    // commit yet, and an empty branch means a detached HEAD. PrintTo lets googletest show both
    // sides in full when two shapes differ.
    std::string head, branch, refs, status, cached, unstaged, untracked, index;
    bool operator==(const Shape&) const = default;
    friend void PrintTo(const Shape& s, std::ostream* os) {
      *os << "\nhead " << s.head << "branch " << s.branch << "refs\n" << s.refs << "status\n" << s.status
          << "cached\n" << s.cached << "unstaged\n" << s.unstaged << "untracked\n" << s.untracked << "index\n"
          << s.index;
    }
  };
  // Only local branches and tags are compared. Remote-tracking refs, the upstream setting and the
  // stash stay out, so a repository rebuilt from the bundle alone can still equal its source.
  Shape shape(std::string_view dir) {
    Shape s;
    // These two commands fail in legitimate states: rev-parse before the first commit,
    // symbolic-ref on a detached HEAD. They go through git_maybe, so the failure becomes an empty
    // string that can be compared.
    s.head = git_maybe(dir, {"rev-parse", "-q", "--verify", "HEAD"});
    s.branch = git_maybe(dir, {"symbolic-ref", "-q", "HEAD"});
    // The object type is part of the line, which tells an annotated tag (tag) from a plain one
    // (commit).
    s.refs = git(dir, {"for-each-ref", "--format=%(refname) %(objectname) %(objecttype)", "refs/heads", "refs/tags"});
    s.status = git(dir, {"status", "--porcelain", "--untracked-files=all"});
    s.cached = git(dir, {"diff", "--cached", "--binary"});
    s.unstaged = git(dir, {"diff", "--binary"});
    s.untracked = git(dir, {"ls-files", "--others", "--exclude-standard"});
    // Lists mode, blob and stage of each index entry, so a lost executable bit or a different
    // staged content shows even where the working tree looks right.
    s.index = git(dir, {"ls-files", "-s"});
    return s;
  }
  // Returns what git wrote to standard output whatever its exit code, or an empty string when the
  // run itself yields no result. Error output is piped too, which keeps expected failures out of
  // the test log.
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
    // The mode is set before git add, because the index takes the executable bit from the file at
    // that moment.
    ASSERT_TRUE(fs::set_mode(tree_.path(d + "/run.sh"), 0755));
    write(d + "/b.txt", "bee\n");
    write(d + "/keep.txt", "keep\n");
    git(dir, {"add", "run.sh", "b.txt", "keep.txt"});
    git(dir, {"commit", "-q", "-m", "second"});
    git(dir, {"tag", "-a", "v1", "-m", "release one"});
    git(dir, {"branch", "feature"});
    // The bare remote is cloned at this point on purpose: it has "second", the tag v1 and the
    // branch feature, but not the commit made below. Moving this line down would leave nothing
    // unpushed.
    git("", {"clone", "-q", "--bare", abs(dir), abs("remote.git")});
    git(dir, {"remote", "add", "origin", abs("remote.git")});
    // The fetch creates refs/remotes/origin/main, without which the upstream on the next line
    // could not be set.
    git(dir, {"fetch", "-q", "origin"});
    git(dir, {"branch", "-q", "--set-upstream-to=origin/main", "main"});
    write(d + "/c.txt", "unpushed\n");
    git(dir, {"add", "c.txt"});
    git(dir, {"commit", "-q", "-m", "third, never pushed"});
    // A plain tag on the unpushed commit, so its target can come only from the bundle.
    git(dir, {"tag", "light"});
    // Working changes.
    write(d + "/file", "two\n");
    git(dir, {"add", "file"});
    write(d + "/file", "three\n");  // staged and unstaged differ
    write(d + "/new.txt", "new\n");
    git(dir, {"add", "new.txt"});
    // Removes b.txt from both the index and the working tree, which gives a staged deletion.
    git(dir, {"rm", "-q", "b.txt"});
    write(d + "/keep.txt", "changed, not staged\n");
    write(d + "/untracked.txt", "loose\n");
    write(d + "/intent.txt", "intended\n");
    // An intent-to-add entry: the path is in the index, but its content still counts as an
    // unstaged change. It has to be restored as that, neither untracked nor fully staged.
    git(dir, {"add", "-N", "intent.txt"});
  }

  restore::stage::StagedBackup staged_{tree_.path("staging"), {}, {}, {}};
  std::vector<std::string> lines_;
};

// Joins each step's name and result, for example "clone:ok" or "bundle:failed", so that tests can
// match both in one string and in order.
std::vector<std::string> step_names(const RepoRestore& r) {
  std::vector<std::string> names;
  for (const auto& s : r.steps) names.push_back(fmt::format("{}:{}", s.name, s.ok ? "ok" : "failed"));
  return names;
}

TEST_F(Rebuild, FromAReachableRemoteComesOutEqual) {
  make_rich_repo("src/app");
  write("src/app/docs/readme.txt", "read me\n");
  // The link targets are relative and must come back as the same text. One link lies in an
  // untracked folder, the other at the top of the repository.
  ASSERT_TRUE(fs::create_symlink("readme.txt", tree_.path("src/app/docs/readme-link")));
  ASSERT_TRUE(fs::create_symlink("keep.txt", tree_.path("src/app/keep-link")));
  capture("src/app");
  auto p = plans();
  // The repository item and the files item together make one plan.
  ASSERT_EQ(p.size(), 1u);
  ASSERT_FALSE(p[0].cannot_restore) << *p[0].cannot_restore;
  EXPECT_EQ(p[0].method, RepoMethod::Clone);
  auto r = restore_one(p[0]);
  EXPECT_EQ(r.outcome, RepoOutcome::restored()) << r.outcome.text << "\n" << ::testing::PrintToString(r.warnings);
  EXPECT_EQ(shape("target/app"), shape("src/app"));
  EXPECT_EQ(git("target/app", {"rev-parse", "--abbrev-ref", "main@{upstream}"}), "origin/main\n");
  // The mask 0111 covers the execute bits of owner, group and others; all three must be set.
  EXPECT_EQ(fs::symlink_status(tree_.path("target/app/run.sh"))->mode & 0111, 0111u);
  EXPECT_EQ(*fs::read_link(tree_.path("target/app/docs/readme-link")), "readme.txt");
  EXPECT_EQ(*fs::read_link(tree_.path("target/app/keep-link")), "keep.txt");
  EXPECT_THAT(step_names(r), Contains("clone:ok"));
  // The bundle is needed even after a good clone, since the remote lacks the third commit.
  EXPECT_THAT(step_names(r), Contains("bundle:ok"));
  EXPECT_THAT(repo_report_line(r), HasSubstr("app: restored; branch main at "));
}

TEST_F(Rebuild, WithTheRemoteGoneComesFromTheBundle) {
  make_rich_repo("src/app");
  capture("src/app");
  // The remote disappears only after the capture, so the plan still says Clone and the failure
  // happens during the restore itself.
  ASSERT_TRUE(fs::remove_all(tree_.path("remote.git")));
  auto p = plans();
  ASSERT_EQ(p[0].method, RepoMethod::Clone);
  ASSERT_EQ(p[0].usable_bundle_kind, "full");
  auto r = restore_one(p[0]);
  EXPECT_EQ(r.outcome, RepoOutcome::restored()) << r.outcome.text;
  const std::vector<std::string> first = {"clone:failed", "init:ok", "remote:ok", "bundle:ok"};
  const auto names = step_names(r);
  // Guards the iterator arithmetic below, which needs at least four names.
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4), first);
  EXPECT_THAT(r.warnings, Contains(HasSubstr("clone failed (")));
  // Without a fetch there is no origin/main to track. The shapes compared next still match, as
  // they do not include the upstream.
  EXPECT_THAT(r.warnings, Contains("upstream origin/main could not be set"));
  EXPECT_EQ(shape("target/app"), shape("src/app"));
  // The address of the remote is kept although it could not be reached, so origin is usable once
  // it is back.
  EXPECT_EQ(git("target/app", {"remote", "get-url", "origin"}), abs("remote.git") + "\n");
}

TEST_F(Rebuild, AnIncrementalBundleWithoutItsRemoteEndsIncompleteWithTheReason) {
  make_rich_repo("src/app");
  capture("src/app", "app", 0);  // only the unpushed commits are bundled
  // The incremental bundle builds on commits that only the remote had, so with the remote gone its
  // prerequisites are missing and it cannot be verified.
  ASSERT_TRUE(fs::remove_all(tree_.path("remote.git")));
  auto p = plans();
  ASSERT_EQ(p[0].usable_bundle_kind, "unpushed");
  auto r = restore_one(p[0]);
  ASSERT_EQ(r.outcome.kind, RepoOutcomeKind::Incomplete);
  // git may print more than seven digits when a short id is ambiguous, and it ends the line with a
  // newline; the cut to seven removes both.
  const std::string short_head = git("src/app", {"rev-parse", "--short=7", "HEAD"}).substr(0, 7);
  // The expected text stops after the opening parenthesis because the clone error that follows
  // varies. The next check picks up again behind it.
  EXPECT_THAT(r.outcome.text, HasSubstr(fmt::format("commit {} is not available (the bundle needs the remote, which "
                                                    "was unreachable (", short_head)));
  EXPECT_THAT(r.outcome.text, HasSubstr("); bundle did not verify: "));
  EXPECT_THAT(r.outcome.text, HasSubstr(fmt::format(" (partially restored at {})", abs("target/app"))));
  EXPECT_FALSE(r.short_head);
  EXPECT_THAT(repo_report_line(r), HasSubstr("app: FAILED-INCOMPLETE: "));
  // The working-tree files still came back.
  EXPECT_EQ(*fs::read_file(tree_.path("target/app/untracked.txt")), "loose\n");
}

TEST_F(Rebuild, WithoutTheBundleTagsComeFromTheRecordAndMissingCommitsAreReported) {
  make_rich_repo("src/app");
  // A tag on a pushed commit that was never pushed itself, and one on the unpushed commit.
  git("src/app", {"tag", "-a", "v0", "-m", "tagged later", "HEAD~1"});
  // Its target is the third commit, which neither the remote nor, once the bundle is deleted, the
  // staged backup holds. The target of v0, HEAD~1, is on the remote.
  git("src/app", {"tag", "-a", "v3", "-m", "on the unpushed commit"});
  capture("src/app", "app", 0);
  ASSERT_TRUE(fs::remove_file(staged_.folder / staged_.manifest.items[0].id / "unpushed.bundle"));
  auto p = plans();
  ASSERT_FALSE(p[0].bundle_path);
  auto r = restore_one(p[0]);
  ASSERT_EQ(r.outcome.kind, RepoOutcomeKind::Incomplete);
  const std::string head = git("src/app", {"rev-parse", "HEAD"}).substr(0, 7);
  EXPECT_THAT(r.outcome.text, HasSubstr(fmt::format("commit {} is not available (the captured bundle is unusable)", head)));
  EXPECT_THAT(r.outcome.text, HasSubstr("tag(s) not recreated (target not available): v3"));
  // The annotated tag whose target the remote has is the same tag object as in the source.
  const std::string v0 = "refs/tags/v0";
  // An object name is the hash of the object's content, so equal names prove that tagger, date and
  // message were reproduced exactly and not just the tag's target.
  EXPECT_EQ(git("target/app", {"for-each-ref", "--format=%(objectname) %(objecttype)", v0}),
            git("src/app", {"for-each-ref", "--format=%(objectname) %(objecttype)", v0}));
  // The clone's own checkout stands in for the missing commit.
  EXPECT_EQ(r.branch, "main");
  EXPECT_FALSE(r.short_head);
  // HEAD stays on the remote's main, one commit behind the source.
  EXPECT_EQ(git("target/app", {"rev-parse", "HEAD"}), git("remote.git", {"rev-parse", "main"}));
}

TEST_F(Rebuild, BranchesThatCannotBeWrittenOrWhoseCommitIsMissing) {
  make_rich_repo("src/app");
  capture("src/app");
  // The staged record is parsed, extended and written back, which gives the restore branches that
  // the source repository never had.
  const fs::Path record = staged_.folder / staged_.manifest.items[0].id / "repo.json";
  auto meta = parse_repo_meta_json(*fs::read_file(record));
  ASSERT_TRUE(meta);
  const std::string main_id = *meta->head;
  // "main/x" clashes with the branch main, so the one transaction is refused and each is set alone.
  meta->branches.push_back({"main/x", main_id});
  meta->branches.push_back({"extra", main_id});
  // Well-formed ids of 40 hex digits that name no object, so these two branches fail for lack of a
  // commit and not for their syntax.
  meta->branches.push_back({"ghost1", std::string(40, 'e')});
  meta->branches.push_back({"ghost2", std::string(40, 'd')});
  ASSERT_TRUE(fs::write_file(record, *serialize_repo_meta(*meta)));
  auto r = restore_one(plans()[0]);
  ASSERT_EQ(r.outcome.kind, RepoOutcomeKind::Incomplete);
  EXPECT_THAT(r.outcome.text, HasSubstr("could not recreate branch ghost1, ghost2: commit not available (neither the remote nor "
                                          "the captured bundle holds it)"));
  EXPECT_THAT(r.outcome.text, HasSubstr("; could not recreate branch main/x"));
  auto step = std::find_if(r.steps.begin(), r.steps.end(), [](const RepoStep& s) { return s.name == "branches"; });
  // The step is read through the iterator below, so the test has to stop here if it was not found.
  ASSERT_NE(step, r.steps.end());
  // main/x is in neither number: its commit exists and only the name is refused, so it is reported
  // separately in the outcome.
  EXPECT_EQ(step->text, "1 branch(es) recreated, 2 unavailable");  // extra; feature came with the bundle
  EXPECT_FALSE(step->ok);
  EXPECT_EQ(git("target/app", {"rev-parse", "refs/heads/extra"}), main_id + "\n");
}

TEST_F(Rebuild, RepositoryWithoutCommits) {
  tree_.dir("src/app");
  git("src/app", {"init", "-q"});
  // Points HEAD at a branch that does not exist yet, which fixes the name whatever default branch
  // git is configured with.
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
  // Both heads are empty strings here, as rev-parse finds no commit on either side; index, status
  // and untracked files carry the comparison.
  EXPECT_EQ(shape("target/app"), shape("src/app"));
}

TEST_F(Rebuild, DetachedHead) {
  make_repo("src/app");
  write("src/app/file", "second\n");
  git("src/app", {"commit", "-q", "-am", "second"});
  write("src/app/file", "stashed\n");
  // Stashing puts the file back to "second" and leaves a stash entry that the restore reports but
  // does not recreate.
  git("src/app", {"stash", "-q"});
  // Detaches at the first commit, so HEAD and the tip of the branch differ and the restore must
  // not simply check out the branch.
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
  // Built only for the remote.git that it leaves behind, from which the shallow clone is made.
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

// Starts each test with a captured repository and a destination that already holds a folder. Its
// file previous.txt marks the earlier content, so a test can tell whether that folder was moved,
// kept or put back.
class RebuildDestination : public Rebuild {
 protected:
  void SetUp() override {
    Rebuild::SetUp();
    if (IsSkipped()) return;
    make_rich_repo("src/app");
    capture("src/app");
    write("target/app/previous.txt", "mine\n");
  }
  // Names directly below the target, sorted because a directory listing has no fixed order. A
  // left-over "app.bak-" folder would show up here; a failed listing gives an empty result.
  std::vector<std::string> target_names() {
    std::vector<std::string> names;
    const auto listed = fs::list_dir(tree_.path("target"));
    for (const auto& e : listed.value_or(std::vector<fs::DirEntry>{})) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(RebuildDestination, AnExistingFolderIsMovedAsideForTheRebuild) {
  auto r = restore_one(plans()[0]);
  EXPECT_EQ(r.outcome, RepoOutcome::restored()) << r.outcome.text;
  ASSERT_TRUE(r.moved_aside);
  const std::string moved = fs::path_to_utf8(r.moved_aside->filename());
  EXPECT_TRUE(moved.starts_with("app.bak-")) << moved;
  // The suffix differs from run to run, so only its length is checked: 8 characters of prefix and
  // 15 more, 23 in all.
  EXPECT_EQ(moved.size(), std::string("app.bak-").size() + 15);
  EXPECT_EQ(*fs::read_file(*r.moved_aside / "previous.txt"), "mine\n");
  EXPECT_EQ(shape("target/app"), shape("src/app"));
}

TEST_F(RebuildDestination, AFailedRebuildPutsThePreviousFolderBack) {
  // With the remote and the bundle both removed, no source of commits is left, and the failed
  // clone has nothing to fall back to.
  ASSERT_TRUE(fs::remove_all(tree_.path("remote.git")));
  ASSERT_TRUE(fs::remove_file(staged_.folder / staged_.manifest.items[0].id / "unpushed.bundle"));
  auto p = plans();
  auto r = restore_one(p[0]);
  ASSERT_EQ(r.outcome.kind, RepoOutcomeKind::Aborted);
  EXPECT_TRUE(r.outcome.text.starts_with("clone failed: ")) << r.outcome.text;
  EXPECT_TRUE(r.outcome.text.ends_with(" (the previous folder was put back)")) << r.outcome.text;
  EXPECT_THAT(r.warnings, Contains("(the previous folder was put back)"));
  // Empty again, because the folder went back to its old place and no moved copy remains to be
  // named.
  EXPECT_FALSE(r.moved_aside);
  // Quoted for this system's shell: single quotes for sh, double quotes for cmd.exe and PowerShell.
  const char q = carrivo::test::kWindows ? '"' : '\'';
  // The quote character is argument 0 and is put around both paths, the remote first and the
  // destination second.
  EXPECT_EQ(r.manual_clone_command,
            fmt::format("git clone {0}{1}{0} {0}{2}{0}", q, abs("remote.git"), abs("target/app")));
  EXPECT_EQ(target_names(), std::vector<std::string>{"app"});
  EXPECT_EQ(*fs::read_file(tree_.path("target/app/previous.txt")), "mine\n");
  EXPECT_TRUE(fs::is_missing(tree_.path("target/app/.git")));
}

TEST_F(RebuildDestination, SkipKeepsTheExistingFolder) {
  auto r = restore_one(plans(ConflictPolicy::Skip)[0]);
  EXPECT_EQ(r.outcome, RepoOutcome::skipped("destination exists (kept as it is)"));
  EXPECT_EQ(target_names(), std::vector<std::string>{"app"});
  // No .git folder means that nothing was rebuilt inside the folder that was kept.
  EXPECT_TRUE(fs::is_missing(tree_.path("target/app/.git")));
}

TEST_F(RebuildDestination, CancelMidRebuildIsInterruptedAndPutsThePreviousFolderBack) {
  auto flag = make_cancel_flag();
  // Raises the flag from within the progress callback when the bundle step is announced. The clone
  // is already over by then, so the cancel meets a half-built destination that has to be removed
  // before the previous folder can return.
  auto r = restore_one(plans()[0], flag, [&](const std::string& line) {
    if (line.find("applying the bundle") != std::string::npos) flag->store(true);
  });
  EXPECT_EQ(r.outcome, RepoOutcome::interrupted());
  EXPECT_THAT(r.warnings, Contains("(the previous folder was put back)"));
  EXPECT_EQ(target_names(), std::vector<std::string>{"app"});
  EXPECT_EQ(*fs::read_file(tree_.path("target/app/previous.txt")), "mine\n");
  EXPECT_EQ(repo_report_line(r), "app: INTERRUPTED");
}

TEST_F(Rebuild, NoHookOfTheUserOrOfATrackedNulFolderRuns) {
  // Hooks that would leave a mark: the user's hooks folder, and a tracked folder named NUL.
  const std::string steps = fmt::format("append {} ${{0}}\\n", abs("hook-ran"));
  for (const char* name : {"post-checkout", "reference-transaction", "post-index-change", "pre-commit"})
    stand_in(std::string("hooks/") + name, steps);
  make_rich_repo("src/app");
  // On Windows NUL is the null device in every folder, so no folder of that name can be made.
  if (!carrivo::test::kWindows) {
    // Outside Windows NUL is an ordinary relative name, so git given NUL as its hooks path would
    // look in this tracked folder once it is checked out.
    for (const char* name : {"post-checkout", "reference-transaction"}) stand_in(std::string("src/app/NUL/") + name, steps);
    git("src/app", {"add", "NUL"});
  }
  capture("src/app");
  // Forward slashes: a backslash in a configuration value would start an escape.
  std::string hooks = abs("hooks");
  std::replace(hooks.begin(), hooks.end(), '\\', '/');
  // Written after the capture, so the user's hooks are switched on only for the restore and the
  // check that follows it.
  write("home/gitconfig", fmt::format("[init]\n\tdefaultBranch = main\n[core]\n\thooksPath = {}\n", hooks));
  auto r = restore_one(plans()[0]);
  EXPECT_EQ(r.outcome, RepoOutcome::restored()) << r.outcome.text;
  // The streamed message is evaluated only if the check fails, that is, when hook-ran exists and
  // can be read.
  EXPECT_TRUE(fs::is_missing(tree_.path("hook-ran"))) << *fs::read_file(tree_.path("hook-ran"));
  // The same hooks do run for a plain git, so the test would have seen them.
  git("target/app", {"checkout", "-q", "-b", "other"});
  EXPECT_FALSE(fs::is_missing(tree_.path("hook-ran")));
}

// Covers the fallback in which the recorded paths are staged from the restored files.
// repo_with_staged_files comes first and log_git_calls after it, so the log starts with the
// restore and not with the set-up.
class RebuildStaging : public Rebuild {
 protected:
  void SetUp() override {
    Rebuild::SetUp();
  }
  // Replaces git on PATH by a wrapper that logs its arguments, one run a line.
  void log_git_calls() {
    // The real git has to be looked up before the wrapper takes its place on PATH; otherwise the
    // wrapper would call itself.
    const std::string git_path = real_git();
    fake_git(fmt::format("append {} ${{*}}\\n\nexec {}", abs("git.log"), git_path));
  }
  // The number of paths of every "add -A" run, in order.
  std::vector<std::size_t> add_runs() {
    std::vector<std::size_t> runs;
    // Without a log the text is empty and the result has no runs.
    const std::string log = fs::read_file(tree_.path("git.log")).value_or("");
    std::size_t start = 0;
    while (start < log.size()) {
      const std::size_t end = log.find('\n', start);
      const std::string line = log.substr(start, end - start);
      start = end + 1;
      const std::size_t at = line.find(" add -A -- ");
      if (at == std::string::npos) continue;
      // The marker is 11 characters long, so an offset of 10 lands on its last space, the one
      // before the first path. Each path then has exactly one space in front: " add -A -- a b"
      // counts 2. This holds only for paths without spaces, as used here.
      runs.push_back(static_cast<std::size_t>(std::count(line.begin() + static_cast<std::ptrdiff_t>(at) + 10, line.end(), ' ')));
    }
    return runs;
  }
  // Staged new files at the given paths, then a staged diff that no longer applies.
  void repo_with_staged_files(const std::vector<std::string>& paths) {
    make_repo("src/app");
    // Each file contains its own path, so no two have the same content and a mix-up would show in
    // the index.
    for (const auto& p : paths) write("src/app/" + p, p + "\n");
    git("src/app", {"add", "-A"});
    capture("src/app");
    const fs::Path diff = staged_.folder / staged_.manifest.items[0].id / "staged.diff";
    // Makes sure the capture really wrote a staged diff under this name; overwriting a file that
    // the restore does not read would test nothing.
    ASSERT_FALSE(fs::is_missing(diff));
    // The hunk expects a line "nope" that the committed file does not have, so the patch is well
    // formed but refused.
    ASSERT_TRUE(fs::write_file(diff, "diff --git a/file b/file\n--- a/file\n+++ b/file\n@@ -1 +1 @@\n-nope\n+x\n"));
  }
};

TEST_F(RebuildStaging, AStagedDiffThatDoesNotApplyIsStagedFromTheFilesInBatches) {
  std::vector<std::string> paths;
  for (int i = 0; i < 250; ++i) paths.push_back(fmt::format("f{:05}.txt", i));  // 10 characters each
  repo_with_staged_files(paths);
  log_git_calls();
  auto r = restore_one(plans()[0]);
  EXPECT_EQ(r.outcome, RepoOutcome::restored()) << r.outcome.text;
  EXPECT_THAT(r.warnings,
              Contains("the staged diff could not be applied; the recorded paths are staged from the files instead"));
  // At 10 characters a path the length plays no part, and the cap of 100 paths cuts the list: 100
  // + 100 + 50 = 250.
  EXPECT_EQ(add_runs(), (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(r.paths_staged, 250u);
  EXPECT_EQ(r.steps.back().text, "250 path(s) staged, 0 could not be staged");
  EXPECT_EQ(shape("target/app"), shape("src/app"));
}

TEST_F(RebuildStaging, LongPathsAreBatchedByTheirLength) {
  // git built from the upstream source for Windows opens no path longer than MAX_PATH ("File name
  // too long" from git add -A of the 300-character paths below).
  CARRIVO_SKIP_ON_WINDOWS("the git built from upstream source has no long-path support");
  std::vector<std::string> paths;
  // The folder part is 100 + 1 + 100 + 1 = 202 characters. The file name is the number padded with
  // zeros to 98, which makes 300.
  const std::string dirs = std::string(100, 'a') + "/" + std::string(100, 'b') + "/";
  for (int i = 0; i < 3000; ++i) paths.push_back(dirs + fmt::format("{:0>98}", i));  // 300 characters each
  ASSERT_EQ(paths[0].size(), 300u);
  repo_with_staged_files(paths);
  log_git_calls();
  auto r = restore_one(plans()[0]);
  EXPECT_EQ(r.outcome, RepoOutcome::restored()) << r.outcome.text;
  const auto runs = add_runs();
  // 66 paths come to 19,800 characters and 67 would come to 20,100, so here the length ends a
  // batch well before 100 paths. 45 × 66 = 2,970, which leaves 30 for the last run.
  ASSERT_EQ(runs.size(), 46u);  // 45 batches of 66 and one of 30
  EXPECT_EQ(runs.front(), 66u);
  EXPECT_EQ(runs.back(), 30u);
  EXPECT_EQ(r.paths_staged, 3000u);
}

TEST_F(RebuildStaging, APathThatCannotBeStagedIsTriedAloneAndCounted) {
  repo_with_staged_files({"a.txt", "b.txt", "c.txt"});
  // b.txt is lost from the files item: its batch is refused and every path is staged alone.
  auto& files = staged_.manifest.items[1];
  // Only the manifest entry goes; the staged copy of b.txt stays on disk. The restore works from
  // the entries, so the file never reaches the target.
  std::erase_if(files.entries, [](const manifest::Entry& e) { return e.p == "b.txt"; });
  auto r = restore_one(plans()[0]);
  // One bad path must not cost the others in its batch: a.txt and c.txt are still staged.
  EXPECT_EQ(r.paths_staged, 2u);
  EXPECT_EQ(r.steps.back().text, "2 path(s) staged, 1 could not be staged");
  EXPECT_FALSE(r.steps.back().ok);
  EXPECT_EQ(r.warnings.back(), "some files could not be restored (see the warnings)");
  // A path that cannot be staged fails its step and adds a warning, but the repository still
  // counts as restored.
  EXPECT_EQ(r.outcome, RepoOutcome::restored());
}

}  // namespace
}  // namespace carrivo::repo
