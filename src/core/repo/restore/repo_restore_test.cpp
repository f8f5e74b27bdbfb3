/*
 * Drives the restore of one repository into outcomes that are decided before a rebuild, then calls
 * the helpers for moving aside, putting back and reporting directly. The fixture supplies a
 * temporary tree and a plan whose destination lies one level below its target. A test changes that
 * plan or places something on disk, runs it and compares the outcome, so no run here is expected
 * to end as restored.
 */
#include "core/repo/restore/repo_restore.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "support/skip.hpp"
#include "support/temp_tree.hpp"

namespace carrivo::repo {
namespace {

namespace fs = platform::fs;

// The target folder is not created here. A test that needs it makes it, and the early-outcome test
// relies on its absence.
class RestoreOne : public ::testing::Test {
 protected:
  // An empty record is enough to get past the "no repository record" outcome, so a test can reach
  // the checks behind it.
  RepoPlan plan(const std::string& name = "app") {
    RepoPlan p;
    p.name = name;
    p.item_name = "repos/" + name;
    p.target = tree_.path("target");
    p.destination = tree_.path("target") / name;
    p.meta = RepoMeta{};
    return p;
  }
  RepoRestore run(const RepoPlan& p, CancelFlag cancel = nullptr) {
    return restore_repository(p, std::nullopt, [](const std::string&) {}, cancel);
  }
  testing::TempTree tree_{"restore-one"};
};

TEST_F(RestoreOne, EarlyOutcomesTouchNothing) {
  struct Case {
    std::function<void(RepoPlan&)> change;
    RepoOutcome outcome;
  };
  // The first case also drops the record, which alone would abort, so it proves that a skip reason
  // is taken before a missing record.
  const Case cases[] = {
      {[](RepoPlan& p) { p.will_be_skipped = "collides"; p.meta.reset(); }, RepoOutcome::skipped("collides")},
      {[](RepoPlan& p) { p.cannot_restore = "broken"; }, RepoOutcome::aborted("broken")},
      {[](RepoPlan& p) { p.meta.reset(); }, RepoOutcome::aborted("no repository record")},
  };
  for (const auto& c : cases) {
    RepoPlan p = plan();
    // The note must not appear among the warnings of these outcomes. The next test shows that it
    // does once the plan gets as far as the destination check.
    p.notes = {"a note"};
    c.change(p);
    auto r = run(p);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_TRUE(r.steps.empty());
    EXPECT_TRUE(r.warnings.empty());
  }
  // The flag is set before the run starts, so the interruption must be noticed before the target
  // is created. The final check covers the table's runs as well.
  auto flag = make_cancel_flag();
  flag->store(true);
  EXPECT_EQ(run(plan(), flag).outcome, RepoOutcome::interrupted());
  EXPECT_TRUE(fs::is_missing(tree_.path("target")));
}

TEST_F(RestoreOne, TargetAndDestinationChecks) {
  RepoPlan p = plan();
  p.notes = {"kept as warning"};
  p.destination = tree_.path("elsewhere/app");
  auto r = run(p);
  EXPECT_EQ(r.outcome, RepoOutcome::aborted("the destination is not directly below the target folder"));
  // Notes become warnings even when the run then aborts on the destination.
  EXPECT_EQ(r.warnings, std::vector<std::string>{"kept as warning"});

  tree_.file("target", "a file");
  EXPECT_EQ(run(plan()).outcome, RepoOutcome::aborted("the target is not a folder"));
}

TEST_F(RestoreOne, ALinkedTargetIsRefused) {
  CARRIVO_SKIP_UNDER_WINE("wine creates no symbolic links");
  tree_.dir("real");
  ASSERT_TRUE(fs::create_symlink(tree_.text("real"), tree_.path("target"), true));
  EXPECT_EQ(run(plan()).outcome, RepoOutcome::aborted("the target folder is a link"));
  // Listing the real folder shows whether anything was created through the link.
  EXPECT_TRUE(fs::list_dir(tree_.path("real"))->empty());
}

TEST_F(RestoreOne, ExistingDestinationUnderSkipAndStopIsKept) {
  tree_.file("target/app/mine.txt", "mine");
  // One folder serves both policies because neither run may change it. The read after the loop
  // covers both.
  for (auto policy : {ConflictPolicy::Skip, ConflictPolicy::Stop}) {
    RepoPlan p = plan();
    p.policy = policy;
    EXPECT_EQ(run(p).outcome, RepoOutcome::skipped("destination exists (kept as it is)"));
  }
  EXPECT_EQ(*fs::read_file(tree_.path("target/app/mine.txt")), "mine");
}

TEST_F(RestoreOne, BackupNamesTakeTheNextFreeTry) {
  // The optional last group is the try number, absent for try 0 and "-2" for try 2.
  const std::regex stamp("app\\.bak-[0-9]{8}-[0-9]{6}(-[0-9]+)?");
  const fs::Path dest = tree_.path("target/app");
  const std::string first = fs::path_to_utf8(repo_backup_name(dest, 0).filename());
  EXPECT_TRUE(std::regex_match(first, stamp)) << first;
  EXPECT_TRUE(fs::path_to_utf8(repo_backup_name(dest, 2).filename()).ends_with("-2"));
  // Eight date digits, a hyphen and six time digits make 15.
  EXPECT_EQ(backup_stamp().size(), 15u);

  tree_.file("target/app/a.txt", "a");
  // Takes the first free name; the clock may tick between tries, so only the shape is fixed.
  auto moved = move_aside_existing_destination(dest);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_TRUE(std::regex_match(fs::path_to_utf8(moved->filename()), stamp));
  EXPECT_TRUE(fs::is_missing(dest));
  // A second folder under the same name forces another backup name: a numbered one within the same
  // second, a new stamp otherwise.
  tree_.dir("target/app");
  auto again = move_aside_existing_destination(dest);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *moved);
  // The first folder kept its content, so the second move did not land on it.
  EXPECT_EQ(*fs::read_file(*moved / "a.txt"), "a");
}

TEST_F(RestoreOne, PuttingBack) {
  RebuildContext ctx;
  ctx.destination = tree_.path("target/app");
  // Without a previous folder an empty partial rebuild goes, a filled one stays and is named.
  tree_.dir("target/app");
  EXPECT_EQ(put_back_previous_folder(ctx, std::nullopt), "");
  EXPECT_TRUE(fs::is_missing(ctx.destination));
  tree_.file("target/app/partial.txt", "p");
  EXPECT_EQ(put_back_previous_folder(ctx, std::nullopt),
            fmt::format(" (partially restored at {})", fs::path_to_utf8(ctx.destination)));
  // With one, the partial rebuild is replaced by it.
  tree_.file("target/app.bak/mine.txt", "m");
  // The partial folder of the step above is still in place, so putting back has to clear a filled
  // destination first. The field must be empty afterwards, since it is set only while a folder
  // sits at a backup name.
  ctx.result.moved_aside = tree_.path("target/app.bak");
  EXPECT_EQ(put_back_previous_folder(ctx, tree_.path("target/app.bak")), " (the previous folder was put back)");
  EXPECT_FALSE(ctx.result.moved_aside);
  EXPECT_EQ(*fs::read_file(tree_.path("target/app/mine.txt")), "m");
  EXPECT_TRUE(fs::is_missing(tree_.path("target/app/partial.txt")));
}

TEST(RepoReport, Lines) {
  // The default outcome is restored. The counters stay set through the later skipped and failed
  // lines, which shows that those lines leave them out.
  RepoRestore r;
  r.name = "app";
  r.branch = "main";
  r.short_head = "0123456";
  r.files_overlaid = 3;
  r.deleted_removed = 1;
  r.paths_staged = 2;
  EXPECT_EQ(repo_report_line(r), "app: restored; branch main at 0123456; 3 file(s) overlaid, 1 deleted, 2 staged");
  r.links_failed = 1;
  EXPECT_EQ(repo_report_line(r),
            "app: restored; branch main at 0123456; 3 file(s) overlaid, 1 deleted, 2 staged; 1 link(s) not created");
  r.branch.reset();
  r.short_head.reset();
  r.links_failed = 0;
  EXPECT_EQ(repo_report_line(r), "app: restored; 3 file(s) overlaid, 1 deleted, 2 staged");
  r.name = "a\tb";
  r.outcome = RepoOutcome::skipped("x\ny");
  EXPECT_EQ(repo_report_line(r), "a\\u{9}b: skipped: x\\u{A}y");
  r.outcome = RepoOutcome::aborted("clone failed: z");
  EXPECT_EQ(repo_report_line(r), "a\\u{9}b: FAILED: clone failed: z");
  r.outcome = RepoOutcome::incomplete("A; B");
  EXPECT_EQ(repo_report_line(r), "a\\u{9}b: FAILED-INCOMPLETE: A; B");
  EXPECT_EQ(short_commit_id("0123456789"), "0123456");
  EXPECT_EQ(short_commit_id("abc"), "abc");
}

}  // namespace
}  // namespace carrivo::repo
