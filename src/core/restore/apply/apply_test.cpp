/*
 * Runs apply_restore_plan on real folders and checks both the report it returns and what it leaves
 * on disk. A test stages files, folders and links in a StagedFixture, may put items in the target,
 * and has the plan built from both. What it changes on disk after that plays the part of whatever
 * happens between the preview and the apply, so moving a line across the plan_of call changes the
 * case being tested. The options helpers fix the clock behind the backup names and choose whether
 * staged files are copied or moved; tests that loop over kWays repeat their checks for these ways
 * on a fresh fixture.
 */
#include "core/restore/apply/apply.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/restore/plan/restore_plan.hpp"
#include "core/restore/plan/test_support.hpp"
#include "platform/process.hpp"
#include "support/scoped_mount.hpp"
#include "support/skip.hpp"

namespace carrivo::restore::apply {
namespace {

namespace fs = platform::fs;
using plan::ActionKind;
using plan::PlanAction;
using plan::RestorePlan;
using carrivo::testing::ScopedMount;
using testing::StagedFixture;

// The digits of the time that options() returns, with a dash between date and time:
// 2026-03-04T05:06:07Z gives 20260304-050607. Expected backup names are built from this, so the
// two must change together.
constexpr std::string_view kStamp = "20260304-050607";

// With the clock fixed, a backup name is known beforehand: notes.txt moves to
// notes.txt.bak-20260304-050607. move_staged keeps its default of false here, so staged files are
// copied.
ApplyOptions options(ConflictPolicy policy = ConflictPolicy::Backup) {
  ApplyOptions o;
  o.policies.default_policy = policy;
  o.timestamp = [] { return std::string("2026-03-04T05:06:07Z"); };
  return o;
}

// The ways a staged file reaches its name: copied; moved through a temporary name beside its
// destination (Windows); moved straight to it (where a file's access is its own).
struct Way {
  // Goes to SCOPED_TRACE, so that a failed check in a loop tells which way it belongs to.
  const char* name;
  bool move_staged;
  // Has a meaning only together with move_staged.
  bool move_straight;
};
// The order matters: two tests choose their ways by index, 0 being the copy and 1 and 2 the moves.
constexpr Way kWays[] = {
    {"copied", false, false}, {"through a temporary name", true, false}, {"moved straight", true, true}};

// Moving straight needs a platform where a moved file keeps its own access; the other two ways run
// everywhere.
bool runs_here(const Way& w) { return !w.move_straight || fs::moved_file_keeps_own_access(); }

// Sets both flags outright. The default of move_straight depends on the platform, so without this
// the way through a temporary name would turn into the straight one wherever that is the default.
ApplyOptions options(const Way& w, ConflictPolicy policy = ConflictPolicy::Backup) {
  ApplyOptions o = options(policy);
  o.move_staged = w.move_staged;
  o.move_straight = w.move_straight;
  return o;
}

// On a copy of the staged backup: the plan takes the manifest's entries over.
RestorePlan plan_of(const StagedFixture& f) {
  stage::StagedBackup staged = f.staged;
  auto p = plan::build_restore_plan(staged, f.target(), {});
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
  // that has one to return. After a failure the test goes on with an empty plan.
  EXPECT_TRUE(p) << p.error().message();
  return p ? std::move(*p) : RestorePlan{};
}

// A file that cannot be read gives "<missing>", whatever the cause, so a comparison fails with a
// readable text instead of reading an empty result.
std::string content(const fs::Path& p) {
  auto r = fs::read_file(p);
  return r ? *r : "<missing>";
}

// Every ".cv-tmp-" name below `root`.
std::vector<std::string> temps_below(const fs::Path& root) {
  std::vector<std::string> out;
  // With the error code the walk does not throw: a root that cannot be opened gives no names, and
  // an error on the way ends the walk with the names found so far.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(".cv-tmp-")) out.push_back(it->path().string());
  }
  return out;
}

// Without entries there is no file or folder that would bring the target into being, so this shows
// that the apply creates the target folder by itself.
TEST(Apply, EmptyPlanCreatesTheTargetAndReportsNothing) {
  StagedFixture f;
  RestorePlan plan = plan_of(f);
  auto r = apply_restore_plan(plan, options());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(fs::symlink_status(f.target()).has_value());
  EXPECT_TRUE(r->created.empty() && r->backed_up.empty() && r->skipped_existing.empty() && r->skipped_by_plan.empty() &&
              r->failed.empty() && r->links_failed.empty() && r->warnings.empty());
  EXPECT_FALSE(r->stop_reason);
  EXPECT_EQ(r->identical, 0u);
  EXPECT_FALSE(r->interrupted);
}

// Takes each kind of entry through each way that runs here, with the same expected result; only
// the fate of the staged file differs between the ways.
TEST(Apply, RestoresContentsTimesModesFoldersAndLinks) {
  CARRIVO_SKIP_UNDER_WINE("wine creates no symbolic links");
  for (const Way& way : kWays) {
    if (!runs_here(way)) continue;
    SCOPED_TRACE(way.name);
    StagedFixture f;
    auto docs = f.item("docs");
    f.folder(docs, "sub");
    f.file(docs, "sub/a.txt", "alpha", 0640, 1700000000);
    // No stored mode, and a time one day before 1970: the file must come out with mode 0644 and
    // its negative time unchanged.
    f.file(docs, "old.txt", "old", std::nullopt, -86400);
    f.file(docs, "empty.txt", "");
    f.file(docs, "ro.txt", "ro", 0444);
    f.link(docs, "ln", "sub/a.txt");
    // Seen from docs, "../x" leads out of the item's folder. Such a link is reported in
    // links_failed and not created, while "sub/a.txt" stays inside and is made.
    f.link(docs, "escape", "../x");
    // Files of this item end up without any access for group and others: no stored mode becomes
    // 0600 and 0777 becomes 0700, whereas docs keeps its 0640 and gets 0644 for a missing mode.
    auto ssh = f.item("configs/ssh");
    f.file(ssh, "id_ed25519", "KEY");
    f.file(ssh, "run.sh", "#!", 0777);
    RestorePlan plan = plan_of(f);
    std::vector<ApplyProgress> seen;
    const plan::PlanEntry& a_txt =
        *std::find_if(plan.entries.begin(), plan.entries.end(),
                      [](const plan::PlanEntry& e) { return e.stored_path == "sub/a.txt"; });
    // Read before the apply, since a move takes the staged file away from this path.
    const std::uint64_t staged_inode = fs::symlink_status(*a_txt.staged())->inode;
    auto o = options(way);
    o.progress = [&](const ApplyProgress& p) { seen.push_back(p); };
    auto r = apply_restore_plan(plan, o);
    ASSERT_TRUE(r) << r.error().message();
    // The passes run over the whole plan, not item by item: the folder comes first, then the files
    // of both items, and docs/ln only after the files of configs/ssh.
    EXPECT_EQ(r->created, (std::vector<std::string>{"docs/sub/", "docs/sub/a.txt", "docs/old.txt",
                                                    "docs/empty.txt", "docs/ro.txt", "configs/ssh/id_ed25519",
                                                    "configs/ssh/run.sh", "docs/ln"}));
    ASSERT_EQ(r->links_failed.size(), 1u);
    EXPECT_EQ(r->links_failed[0],
              (PathPair{f.path("target/docs/escape"), "unsafe link target; not created"}));
    EXPECT_TRUE(r->failed.empty());
    EXPECT_EQ(content(f.path("target/docs/sub/a.txt")), "alpha");
    EXPECT_EQ(content(f.path("target/docs/empty.txt")), "");
    EXPECT_EQ(fs::symlink_status(f.path("target/docs/sub/a.txt"))->mtime, 1700000000);
    EXPECT_EQ(fs::symlink_status(f.path("target/docs/old.txt"))->mtime, -86400);
    EXPECT_EQ(*fs::read_link(f.path("target/docs/ln")), "sub/a.txt");
    // The read-only state is checked on Windows too; the mode bits below only elsewhere.
    EXPECT_TRUE(fs::symlink_status(f.path("target/docs/ro.txt"))->readonly);
    if (!test::kWindows) {
      EXPECT_EQ(fs::symlink_status(f.path("target/docs/sub/a.txt"))->mode, 0640u);
      EXPECT_EQ(fs::symlink_status(f.path("target/docs/old.txt"))->mode, 0644u);
      EXPECT_EQ(fs::symlink_status(f.path("target/docs/ro.txt"))->mode, 0444u);
      EXPECT_EQ(fs::symlink_status(f.path("target/configs/ssh/id_ed25519"))->mode, 0600u);
      EXPECT_EQ(fs::symlink_status(f.path("target/configs/ssh/run.sh"))->mode, 0700u);
    }
    EXPECT_TRUE(temps_below(f.target()).empty());
    // A moved staged file is the restored file itself; a copied one stays in staging.
    if (!test::kWindows) {
      // Staging and target lie under the same fixture folder, so a move is a plain rename and
      // keeps the inode; a copy gets a new one.
      EXPECT_EQ(fs::symlink_status(f.path("target/docs/sub/a.txt"))->inode == staged_inode, way.move_staged);
    }
    EXPECT_EQ(fs::is_missing(*a_txt.staged()), way.move_staged);
    // Progress after every entry; the byte figure counts only the files written and ends at the total.
    ASSERT_EQ(seen.size(), plan.entries.size());
    EXPECT_EQ(seen.back().entries_done, plan.entries.size());
    // alpha, old, ro, KEY and #! make 15 bytes. The empty file adds 0, and the folder and the
    // links add nothing.
    EXPECT_EQ(seen.back().bytes_total, 5u + 3u + 2u + 3u + 2u);
    EXPECT_EQ(seen.back().bytes_done, seen.back().bytes_total);
    EXPECT_EQ(seen.front().label, "docs/sub/");
  }
}

// The item "first" has no conflict and comes before "notes", yet it must not be written either:
// conflicts are counted over the whole plan before the first write.
TEST(Apply, StopPolicyAnywhereWritesNothing) {
  StagedFixture f;
  auto first = f.item("first");
  f.file(first, "a.txt", "new");
  auto notes = f.item("notes");
  f.file(notes, "x.txt", "new");
  f.file(notes, "y.txt", "new");
  f.tree().file("target/notes/x.txt", "old");
  // x.txt has the length of its staged text and y.txt has another one; both must count as
  // differing, which makes the 2 in the message, with x.txt, the first of them, as the example.
  f.tree().file("target/notes/y.txt", "old!");
  RestorePlan plan = plan_of(f);
  auto o = options();
  // Only this item stops; the default policy for the rest stays Backup, so one item's policy is
  // enough to refuse the whole apply.
  o.policies.by_item["notes"] = ConflictPolicy::Stop;
  auto r = apply_restore_plan(plan, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stopped before writing anything: 2 existing item(s) of 'notes' differ (for example " +
                                     f.text("target/notes/x.txt") + ") and the policy for it is 'stop'");
  EXPECT_TRUE(fs::is_missing(f.path("target/first")));
  EXPECT_EQ(content(f.path("target/notes/x.txt")), "old");
}

TEST(Apply, TargetProblemsAreErrorsAndARedirectedOnlyPlanNeverLooksAtTheTarget) {
  StagedFixture f;
  auto git = f.item("configs/git");
  f.file(git, ".gitconfig", "[user]");
  // The redirect sends the only item to "home", which leaves no destination below the target. The
  // plan is built here directly because plan_of passes no redirects.
  auto plan = plan::build_restore_plan(f.staged, f.target(), {{"configs/git", f.path("home")}});
  ASSERT_TRUE(plan);
  // Made after the plan, so it is the apply that would meet the file. Had it looked at the target,
  // it would have returned the error that the second half expects.
  f.tree().file("target", "a file now");
  auto r = apply_restore_plan(*plan, options());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(content(f.path("home/.gitconfig")), "[user]");

  StagedFixture g;
  // Unlike the redirected plan, a plan without entries does need the target, so here the file in
  // its place is an error.
  RestorePlan empty = plan_of(g);
  g.tree().file("target", "a file");
  auto bad = apply_restore_plan(empty, options());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "the target " + g.text("target") + " cannot be used: it is not a folder");
}

// Each existing item that differs is renamed as it is, whatever its type, before the new one takes
// the name.
TEST(Apply, BackupMovesFilesFoldersAndLinksAsideAsSuch) {
  CARRIVO_SKIP_UNDER_WINE("wine creates no symbolic links");
  StagedFixture f;
  auto docs = f.item("docs");
  f.file(docs, "notes.txt", "new");
  f.file(docs, "ro.txt", "new");
  f.folder(docs, "sub");
  f.file(docs, "sub/inner.txt", "inner");
  f.file(docs, "via-link.txt", "new");
  f.tree().file("target/docs/notes.txt", "old");
  // The first choice of backup name is taken, so notes.txt must go to the next free one and leave
  // this file alone.
  f.tree().file("target/docs/notes.txt.bak-20260304-050607", "an earlier backup");
  f.tree().file("target/docs/ro.txt", "old");
  // A read-only file must still be movable to its backup name and replaceable by the new one.
  ASSERT_TRUE(fs::set_mode(f.path("target/docs/ro.txt"), 0444));
  // The file has to make way in the folder pass, because sub/inner.txt is written into the new
  // folder later on.
  f.tree().file("target/docs/sub", "a file where a folder goes");
  f.tree().file("outside.txt", "outside");
  // The link itself is what gets moved aside. Were it followed, outside.txt would be renamed or
  // overwritten.
  f.tree().link("target/docs/via-link.txt", f.text("outside.txt"));
  RestorePlan plan = plan_of(f);
  auto r = apply_restore_plan(plan, options());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->failed.empty()) << r->failed[0].second;
  const auto bak = [&](std::string rel) { return f.path("target/docs/" + rel + ".bak-" + std::string(kStamp)); };
  // In the order of the passes: sub stands first although notes.txt was staged before it, because
  // folders are handled before files.
  const std::vector<std::pair<fs::Path, fs::Path>> expected{
      {f.path("target/docs/sub"), bak("sub")},
      {f.path("target/docs/notes.txt"), bak("notes.txt-1")},
      {f.path("target/docs/ro.txt"), bak("ro.txt")},
      {f.path("target/docs/via-link.txt"), bak("via-link.txt")}};
  // The counter goes after the stamp.
  auto fixed = expected;
  // bak() puts the stamp last and so cannot build a name with a counter; the expected one is
  // notes.txt.bak-20260304-050607-1.
  fixed[1].second = f.path("target/docs/notes.txt.bak-" + std::string(kStamp) + "-1");
  EXPECT_EQ(r->backed_up, fixed);
  EXPECT_EQ(content(fixed[1].second), "old");
  EXPECT_EQ(content(f.path("target/docs/notes.txt")), "new");
  EXPECT_EQ(content(bak("sub")), "a file where a folder goes");
  EXPECT_EQ(content(f.path("target/docs/sub/inner.txt")), "inner");
  EXPECT_EQ(fs::symlink_status(bak("via-link.txt"))->type, fs::EntryType::Link);
  EXPECT_EQ(content(f.path("outside.txt")), "outside");
  EXPECT_EQ(content(bak("ro.txt")), "old");
  EXPECT_EQ(content(f.path("target/docs/ro.txt")), "new");
}

// The kept file "sub" leaves no folder to write into, so the three entries below it are reported
// as skipped, not as failed, although nothing exists at their own paths.
TEST(Apply, SkipKeepsAFileWhereAFolderGoesAndEverythingBelowIt) {
  StagedFixture f;
  auto docs = f.item("docs");
  f.folder(docs, "sub");
  f.folder(docs, "sub/deeper");
  f.file(docs, "sub/a.txt", "a");
  f.file(docs, "sub/deeper/b.txt", "b");
  f.file(docs, "changed.txt", "new");
  f.tree().file("target/docs/sub", "keep me");
  f.tree().file("target/docs/changed.txt", "old");
  RestorePlan plan = plan_of(f);
  auto r = apply_restore_plan(plan, options(ConflictPolicy::Skip));
  ASSERT_TRUE(r);
  // Folders of the first pass come first, then the files, so sub/deeper stands before sub/a.txt.
  EXPECT_EQ(r->skipped_existing,
            (std::vector<fs::Path>{f.path("target/docs/sub"), f.path("target/docs/sub/deeper"),
                                   f.path("target/docs/sub/a.txt"), f.path("target/docs/sub/deeper/b.txt"),
                                   f.path("target/docs/changed.txt")}));
  EXPECT_TRUE(r->failed.empty());
  EXPECT_EQ(content(f.path("target/docs/sub")), "keep me");
  EXPECT_EQ(content(f.path("target/docs/changed.txt")), "old");
}

// Whatever takes a new file's name between the preview and the apply (a file, a folder with files
// of its own, a link that leads nowhere) stays as it is, whether the staged file is copied or moved,
// and no temporary file is left beside it; the files around it are written.
TEST(Apply, WhatTookANewFilesNameMeanwhileIsNeverReplaced) {
  for (const Way& way : kWays) {
    if (!runs_here(way)) continue;
    SCOPED_TRACE(way.name);
    StagedFixture f;
    auto docs = f.item("docs");
    for (const char* name : {"before.txt", "as-file.txt", "as-folder.txt", "as-link.txt", "after.txt"})
      f.file(docs, std::string("sub/") + name, "new");
    RestorePlan plan = plan_of(f);
    // The items below must appear only after the plan. Had the plan seen them, the entries would
    // not be plain creates and the conflict policy would decide instead.
    for (const auto& e : plan.entries) ASSERT_EQ(e.action, PlanAction::create()) << e.stored_path;
    f.tree().file("target/docs/sub/as-file.txt", "theirs");
    f.tree().file("target/docs/sub/as-folder.txt/inside", "theirs too");
    // The link's target does not exist, so a check that follows links would find the name free.
    // The apply has to look at the link itself.
    const bool linked = fs::create_symlink("nowhere", f.path("target/docs/sub/as-link.txt")).has_value();
    if (!linked) {
      // Windows may refuse to create a link, and the link case is then left out of the expected
      // list; elsewhere that is a failure of the test.
      ASSERT_TRUE(test::kWindows) << "cannot create a symbolic link";
    }
    auto r = apply_restore_plan(plan, options(way));
    ASSERT_TRUE(r) << r.error().message();
    std::vector<PathPair> expected;
    for (const char* name : {"as-file.txt", "as-folder.txt", "as-link.txt"}) {
      if (std::string_view(name) == "as-link.txt" && !linked) continue;
      expected.emplace_back(f.path(std::string("target/docs/sub/") + name),
                            "something appeared at the destination since the preview; not touched");
    }
    EXPECT_EQ(r->failed, expected);
    // Both neighbours are written, so a name that is taken fails only its own entry.
    EXPECT_EQ(r->created, (std::vector<std::string>{"docs/sub/before.txt", "docs/sub/after.txt"}));
    EXPECT_EQ(content(f.path("target/docs/sub/as-file.txt")), "theirs");
    EXPECT_EQ(content(f.path("target/docs/sub/as-folder.txt/inside")), "theirs too");
    if (linked) {
      EXPECT_EQ(*fs::read_link(f.path("target/docs/sub/as-link.txt")), "nowhere");
    }
    EXPECT_EQ(content(f.path("target/docs/sub/before.txt")), "new");
    EXPECT_EQ(content(f.path("target/docs/sub/after.txt")), "new");
    EXPECT_TRUE(temps_below(f.target()).empty());
  }
}

// Four changes after the plan, each with its own outcome: a folder that now exists counts as
// identical, a new file in the way fails, a vanished original is simply created, and a missing
// staged file fails with the original put back.
TEST(Apply, TheDiskIsInspectedAgainBeforeEveryWrite) {
  StagedFixture f;
  auto docs = f.item("docs");
  f.folder(docs, "made-meanwhile");
  f.file(docs, "appeared.txt", "new");
  f.file(docs, "vanished.txt", "new");
  f.file(docs, "staged-gone.txt", "new");
  f.tree().file("target/docs/vanished.txt", "old");
  f.tree().file("target/docs/staged-gone.txt", "old");
  RestorePlan plan = plan_of(f);
  // Entries follow the order of staging, with the folder at 0. These checks make sure that the
  // plan holds the old view of the disk before it is changed.
  ASSERT_EQ(plan.entries[1].action, PlanAction::create());
  ASSERT_EQ(plan.entries[2].action, PlanAction::overwrite());
  f.tree().dir("target/docs/made-meanwhile");
  f.tree().file("target/docs/appeared.txt", "someone else's");
  ASSERT_TRUE(fs::remove_file(f.path("target/docs/vanished.txt")));
  // i0 is the staging folder of the first item. The existing file differs and is moved aside
  // before the staged one turns out to be unreadable, so the rename has to be undone.
  ASSERT_TRUE(fs::remove_file(f.path("stage/i0/staged-gone.txt")));
  auto r = apply_restore_plan(plan, options());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->identical, 1u);
  ASSERT_EQ(r->failed.size(), 2u);
  EXPECT_EQ(r->failed[0], (PathPair{f.path("target/docs/appeared.txt"),
                                    "something appeared at the destination since the preview; not touched"}));
  EXPECT_EQ(r->failed[1].first, f.path("target/docs/staged-gone.txt"));
  EXPECT_TRUE(r->failed[1].second.starts_with("cannot read the staged file: ")) << r->failed[1].second;
  EXPECT_EQ(content(f.path("target/docs/appeared.txt")), "someone else's");
  EXPECT_EQ(content(f.path("target/docs/vanished.txt")), "new");
  // The failed write put the original back under its own name, and the report shows no rename.
  EXPECT_EQ(content(f.path("target/docs/staged-gone.txt")), "old");
  EXPECT_TRUE(r->backed_up.empty());
  EXPECT_EQ(r->created, (std::vector<std::string>{"docs/vanished.txt"}));
}

TEST(Apply, ParentsThatAreNotRealFoldersAndDestinationsOutsideTheBase) {
  CARRIVO_SKIP_UNDER_WINE("wine creates no symbolic links");
  StagedFixture f;
  auto docs = f.item("docs");
  f.file(docs, "through-link/a.txt", "a");
  f.file(docs, "through-file/b.txt", "b");
  f.file(docs, "c.txt", "c");
  RestorePlan plan = plan_of(f);
  f.tree().dir("elsewhere");
  f.tree().dir("target/docs");
  // Neither parent is an entry of the plan, so no conflict policy applies to it: a link or a file
  // in a parent's place fails the entries below it.
  f.tree().link("target/docs/through-link", f.text("elsewhere"), true);
  f.tree().file("target/docs/through-file", "x");
  // Put into the finished plan by hand, so that the apply's own check is tested. Resolved, the
  // path is target/c.txt, which is below the target but no longer in the item's folder, and it is
  // refused.
  plan.entries[2].destination = f.path("target/docs/../c.txt");
  auto r = apply_restore_plan(plan, options());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->failed,
            (std::vector<PathPair>{
                {f.path("target/docs/through-link/a.txt"),
                 f.text("target/docs/through-link") + " is a symlink or junction; refusing to write through it"},
                {f.path("target/docs/through-file/b.txt"),
                 f.text("target/docs/through-file") + " is not a folder; refusing to write through it"},
                {f.path("target/docs/../c.txt"), "destination is outside the target folder; not written"}}));
  EXPECT_TRUE(fs::is_missing(f.path("elsewhere/a.txt")));
  EXPECT_TRUE(fs::is_missing(f.path("target/c.txt")));
}

// The flag is looked at between entries: what is done stays and is reported, and the rest is left
// out without counting as failed.
TEST(Apply, CancelBetweenEntriesEndsThePasses) {
  StagedFixture f;
  auto docs = f.item("docs");
  f.folder(docs, "a");
  f.folder(docs, "b");
  f.folder(docs, "c");
  f.file(docs, "a/f", "x");
  f.file(docs, "later", "y");
  f.tree().file("target/docs/later", "old");
  RestorePlan plan = plan_of(f);
  CancelFlag flag = make_cancel_flag();
  auto o = options();
  o.cancel = flag;
  o.progress = [&](const ApplyProgress& p) {
    // The callback runs on the thread of the apply after each entry, so the flag is set before the
    // third one starts: a and b exist, c does not, and the file pass writes nothing.
    if (p.entries_done == 2) flag->store(true);
  };
  auto r = apply_restore_plan(plan, o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->interrupted);
  EXPECT_EQ(r->created, (std::vector<std::string>{"docs/a/", "docs/b/"}));
  EXPECT_TRUE(r->failed.empty());
  EXPECT_TRUE(fs::is_missing(f.path("target/docs/c")));
  EXPECT_TRUE(fs::is_missing(f.path("target/docs/a/f")));
  EXPECT_EQ(content(f.path("target/docs/later")), "old");
}

TEST(Apply, ManyFilesKeepPlanOrderInTheReport) {
  for (const Way& way : {kWays[0], kWays[2]}) {
    if (!runs_here(way)) continue;
    SCOPED_TRACE(way.name);
    StagedFixture f;
    auto docs = f.item("docs");
    std::vector<std::string> expected;
    // Sizes run from 0 to 299 bytes over seven folders. File 150 goes to d3, as 150 % 7 is 3, and
    // is the one left out of the expected list; file 299 goes to d5 with 299 bytes.
    for (int i = 0; i < 1100; ++i) {
      const std::string name = fmt::format("d{}/f{:04}", i % 7, i);
      f.file(docs, name, std::string(static_cast<std::size_t>(i % 300), 'z'));
      if (i != 150) expected.push_back("docs/" + name);
    }
    RestorePlan plan = plan_of(f);
    // One entry in the middle meets a file that appeared after the plan was made.
    f.tree().file("target/docs/d3/f0150", "theirs");
    auto r = apply_restore_plan(plan, options(way));
    ASSERT_TRUE(r);
    // The files before and after the failed one must all be there, in the order of the plan.
    EXPECT_EQ(r->created, expected);
    ASSERT_EQ(r->failed.size(), 1u);
    EXPECT_EQ(content(f.path("target/docs/d3/f0150")), "theirs");
    EXPECT_EQ(content(f.path("target/docs/d5/f0299")), std::string(299, 'z'));
    EXPECT_TRUE(temps_below(f.target()).empty());
  }
}

TEST(Apply, MovedFilesTakeTheStagingFoldersTheyEmptyWithThem) {
  // Only the two ways that move, since a copy leaves the staging folders as they are.
  for (const Way& way : {kWays[1], kWays[2]}) {
    if (!runs_here(way)) continue;
    SCOPED_TRACE(way.name);
    StagedFixture f;
    auto docs = f.item("docs");
    // Holds no file, so no move empties it; it stays and thereby keeps stage/i0 in place.
    f.folder(docs, "empty");
    // The folder a can only go once a/b is gone and mid.txt has been moved as well, so removal has
    // to work upwards from the deepest folder.
    f.file(docs, "a/b/deep.txt", "1");
    f.file(docs, "a/mid.txt", "2");
    f.file(docs, "keep/taken.txt", "3");
    f.file(docs, "keep/x/moved.txt", "4");
    f.file(docs, "top.txt", "5");
    auto notes = f.item("notes");
    f.file(notes, "n/one.txt", "6");
    f.file(notes, "two.txt", "7");
    RestorePlan plan = plan_of(f);
    // A file took a new file's name since the preview.
    f.tree().file("target/docs/keep/taken.txt", "theirs");
    auto r = apply_restore_plan(plan, options(way));
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->failed.size(), 1u);
    EXPECT_EQ(content(f.path("target/docs/a/b/deep.txt")), "1");
    EXPECT_EQ(content(f.path("target/notes/n/one.txt")), "6");
    // Emptied folders are gone, up to an item's folder; what still holds anything stays, and so do
    // the staging folder itself and a folder that never held a file.
    for (const char* gone : {"stage/i0/a/b", "stage/i0/a", "stage/i0/keep/x", "stage/i1/n", "stage/i1"})
      EXPECT_TRUE(fs::is_missing(f.path(gone))) << gone;
    for (const char* kept : {"stage/i0/empty", "stage/i0", "stage"}) EXPECT_FALSE(fs::is_missing(f.path(kept))) << kept;
    // Moved straight, the file that could not take its name is still in staging, and holds its
    // folder; through a temporary name it went with that name.
    EXPECT_EQ(fs::is_missing(f.path("stage/i0/keep/taken.txt")), !way.move_straight);
  }
}

TEST(Apply, AFullDiskStopsAfterTheEntryThatMetIt) {
  CARRIVO_SKIP_ON_WINDOWS("the full disk is a tmpfs mount");
  StagedFixture f;
  auto docs = f.item("docs");
  // 64 KiB files into 1 MiB: some fit, one meets the full disk, the rest are never tried.
  for (int i = 0; i < 40; ++i) f.file(docs, fmt::format("f{:02}", i), std::string(65536, static_cast<char>('a' + i % 26)));
  // The tmpfs is mounted on the target before the plan is made, so that plan and apply see the
  // same folder. Staging lies outside it and has room for all the files.
  f.tree().dir("target");
  const auto disk = ScopedMount::tmpfs(f.target(), "1m");
  // Mounting needs rights that the test run may not have.
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  RestorePlan plan = plan_of(f);
  std::uint64_t progress_calls = 0;
  auto o = options();
  o.progress = [&](const ApplyProgress&) { ++progress_calls; };
  auto r = apply_restore_plan(plan, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stop_reason, "disk full");
  ASSERT_EQ(r->failed.size(), 1u);
  // Files are written in plan order, so this count is also the index of the one that failed: with
  // 12 files written, f00 to f11 exist and f12 met the full disk.
  const std::size_t written = r->created.size();
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, 40u);
  // Progress still ran for the entry that failed; nothing after it appears anywhere.
  EXPECT_EQ(progress_calls, written + 1) << r->failed[0].second;  // the written files and the failed one
  EXPECT_EQ(r->failed[0].first, f.path(fmt::format("target/docs/f{:02}", written)));
  // Starts at the failed file itself, which must not leave a partial file under its name.
  for (std::size_t i = written; i < 40; ++i) EXPECT_TRUE(fs::is_missing(f.path(fmt::format("target/docs/f{:02}", i))));
  EXPECT_TRUE(temps_below(f.target()).empty());
}

}  // namespace
}  // namespace carrivo::restore::apply
