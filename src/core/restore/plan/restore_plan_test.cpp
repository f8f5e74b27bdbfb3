/*
 * Checks the planner against a real temporary folder: staged items are laid out by hand, the disk
 * is given whatever the entries should collide with, and the resulting actions, notes, reasons and
 * warnings are compared. The disk must be arranged before build_restore_plan runs, because the
 * plan records what it finds at that moment. Building also empties the staged manifest's entry
 * lists, so a fixture's entries serve a single plan. The last test leaves planning aside and
 * checks the file hash that content comparison relies on.
 */
#include "core/restore/plan/restore_plan.hpp"

#include <gtest/gtest.h>

#include "core/restore/plan/test_support.hpp"
#include "platform/process.hpp"
#include "support/skip.hpp"

namespace carrivo::restore::plan {
namespace {

namespace fs = platform::fs;
using testing::StagedFixture;

// Returns the first entry with this stored path whatever its item, so a test using it needs paths
// that are unique across its items. The reference points into the plan, which must outlive it.
const PlanEntry& entry(const RestorePlan& plan, std::string_view stored) {
  for (const auto& e : plan.entries)
    if (e.stored_path == stored) return e;
  // ADD_FAILURE records the failure but does not return, so a static empty entry is handed back to
  // keep the reference valid.
  ADD_FAILURE() << "no entry " << stored;
  static PlanEntry none;
  return none;
}

std::string note(const PlanEntry& e) { return e.note.value_or(""); }

TEST(RestorePlan, MissingTargetPlansEveryEntryAsCreate) {
  StagedFixture f;
  auto docs = f.item("docs");
  f.folder(docs, "sub");
  f.file(docs, "sub/a.txt", "alpha", 0644, 1700000000);
  f.link(docs, "ln", "sub/a.txt");
  // With no locations given nothing is redirected, so all items go below the target.
  auto plan = build_restore_plan(f.staged, f.target(), {});
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_FALSE(plan->target_exists);
  ASSERT_EQ(plan->entries.size(), 3u);
  for (const auto& e : plan->entries) EXPECT_EQ(e.action, PlanAction::create()) << e.stored_path;
  const PlanEntry& a = entry(*plan, "sub/a.txt");
  // The destination uses the item's name ("docs"), while the staged file lies under the item's id
  // ("i0").
  EXPECT_EQ(a.destination, f.target() / "docs" / "sub" / "a.txt");
  EXPECT_EQ(a.staged(), f.path("stage/i0/sub/a.txt"));
  EXPECT_EQ(a.size, 5u);
  EXPECT_EQ(a.mode, 0644u);
  EXPECT_EQ(a.mtime, 1700000000);
  EXPECT_FALSE(entry(*plan, "ln").staged());
  EXPECT_EQ(entry(*plan, "ln").link_target, "sub/a.txt");
  EXPECT_EQ(a.item_name(), "docs");
  // The base is the target itself; the item name is part of the path below it, not of the base.
  EXPECT_EQ(a.base(), f.target());
  // The plan has taken the entries over; the manifest keeps its items.
  ASSERT_EQ(f.staged.manifest.items.size(), 1u);
  EXPECT_TRUE(f.staged.manifest.items[0].entries.empty());
  EXPECT_EQ(f.staged.manifest.items[0].name, "docs");
}

TEST(RestorePlan, UnusableTargetsAreRefused) {
  CARRIVO_SKIP_UNDER_WINE("wine creates no symbolic links");
  StagedFixture f;
  f.tree().file("file-target", "x");
  f.tree().dir("real");
  // The link leads to a real folder, so the refusal below can only come from the link itself.
  f.tree().link("link-target", f.text("real"), true);
  auto as_file = build_restore_plan(f.staged, f.path("file-target"), {});
  ASSERT_FALSE(as_file);
  EXPECT_EQ(as_file.error().message(), "the target " + f.text("file-target") + " exists but is not a folder");
  auto as_link = build_restore_plan(f.staged, f.path("link-target"), {});
  ASSERT_FALSE(as_link);
  EXPECT_EQ(as_link.error().message(), "the target " + f.text("link-target") +
                                           " is a symbolic link or junction; choose a real folder, not a link");
}

TEST(RestorePlan, UnsafeStoredPathsEndThePlanAndUnusableOnesAreNotRestored) {
  // An empty component in the middle, ".", "..", an empty last component and an empty first one: a
  // single such path fails the whole plan.
  for (std::string bad : {"a//b", "a/./b", "../x", "a/", "/a"}) {
    // A new fixture for each path keeps the item id at i0 and leaves just one bad entry to blame.
    StagedFixture f;
    auto it = f.item("docs");
    f.entry_only(it, bad);
    auto plan = build_restore_plan(f.staged, f.target(), {});
    ASSERT_FALSE(plan) << bad;
    EXPECT_EQ(plan.error().message(), "unsafe path in item i0: " + bad);
    const auto* unsafe = std::get_if<PlanError::UnsafePath>(&plan.error().value());
    ASSERT_NE(unsafe, nullptr) << bad;
    EXPECT_EQ(unsafe->item, "i0");
    // The error carries the whole stored path, not just the offending component.
    EXPECT_EQ(unsafe->path, bad);
  }
  StagedFixture f;
  auto it = f.item("docs");
  // A ':' or '\' costs only the entry that holds it, unlike the paths above, and the plan still
  // succeeds.
  f.entry_only(it, "c:x");
  f.entry_only(it, "d/e\\f");
  auto plan = build_restore_plan(f.staged, f.target(), {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->entries[0].action, PlanAction::not_restored("not restorable on this system"));
  // An unusable entry still gets a destination to show: the item id, a dash and the path with
  // separators and ':' turned into '_', so "d/e\f" of i0 becomes "i0-d_e_f".
  EXPECT_EQ(plan->entries[0].destination, f.target() / "_invalid_" / "i0-c_x");
  EXPECT_EQ(plan->entries[1].destination, f.target() / "_invalid_" / "i0-d_e_f");
  EXPECT_FALSE(plan->entries[0].staged());
}

TEST(RestorePlan, FilesAreComparedBySizeThenContent) {
  StagedFixture f;
  auto it = f.item("docs");
  f.file(it, "same.txt", "hello");
  f.file(it, "changed.txt", "hello");
  f.file(it, "longer.txt", "hello");
  f.file(it, "folder-there.txt", "hello");
  f.tree().file("target/docs/same.txt", "hello");
  // Five bytes on both sides with only the last letter differing, so the sizes agree and the
  // contents must decide. The next file has six bytes against five, so its size alone settles it.
  f.tree().file("target/docs/changed.txt", "hellO");
  f.tree().file("target/docs/longer.txt", "hello!");
  f.tree().dir("target/docs/folder-there.txt");
  auto plan = build_restore_plan(f.staged, f.target(), {});
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->target_exists);
  EXPECT_EQ(entry(*plan, "same.txt").action, PlanAction::identical());
  EXPECT_EQ(entry(*plan, "changed.txt").action, PlanAction::overwrite());
  EXPECT_EQ(entry(*plan, "longer.txt").action, PlanAction::overwrite());
  EXPECT_EQ(entry(*plan, "folder-there.txt").action, PlanAction::overwrite());
  for (auto name : {"same.txt", "changed.txt", "longer.txt", "folder-there.txt"})
    EXPECT_FALSE(entry(*plan, name).note) << name;
}

TEST(RestorePlan, AFifoAtTheDestinationIsNeverRead) {
  CARRIVO_SKIP_ON_WINDOWS("FIFOs are POSIX");
  StagedFixture f;
  auto it = f.item("docs");
  // The staged file is empty so that its size gives little to tell it from a pipe. Opening a FIFO
  // for reading blocks until a writer appears, so a planner that tried to hash this one would
  // hang.
  f.file(it, "pipe", "");
  // mkfifo does not create parent folders, so the folder has to exist first.
  f.tree().dir("target/docs");
  platform::process::SpawnOptions o;
  o.argv = {"mkfifo", f.text("target/docs/pipe")};
  o.search_path = true;
  ASSERT_TRUE(platform::process::run(o, {}, std::nullopt)->status.success());
  auto plan = build_restore_plan(f.staged, f.target(), {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(entry(*plan, "pipe").action, PlanAction::overwrite());
}

TEST(RestorePlan, FolderOverAFileReplacesItsParentAndAStrayFileBlocksThePath) {
  StagedFixture f;
  auto it = f.item("docs");
  f.folder(it, "sub");
  f.file(it, "sub/a.txt", "a");
  // Unlike "sub", the folder "blocked" has no entry of its own in the backup, and that difference
  // decides the outcome for the file below it.
  f.file(it, "blocked/b.txt", "b");
  f.tree().file("target/docs/sub", "I am a file");
  f.tree().file("target/docs/blocked", "so am I");
  auto plan = build_restore_plan(f.staged, f.target(), {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(entry(*plan, "sub").action, PlanAction::overwrite());
  // The backup's own folder entry replaces the file at "sub", so a.txt is planned as if its parent
  // were already a new folder. Nothing in the plan replaces "blocked", so b.txt has no way
  // through.
  EXPECT_EQ(entry(*plan, "sub/a.txt").action, PlanAction::create());
  EXPECT_EQ(note(entry(*plan, "sub/a.txt")), "parent will be replaced");
  EXPECT_EQ(entry(*plan, "blocked/b.txt").action, PlanAction::not_restored("path goes through a symlink or a file"));
  EXPECT_FALSE(entry(*plan, "blocked/b.txt").staged());
}

TEST(RestorePlan, LinksAtTheDestination) {
  CARRIVO_SKIP_UNDER_WINE("wine creates no symbolic links");
  StagedFixture f;
  auto it = f.item("docs");
  f.folder(it, "sub");
  f.file(it, "sub/a.txt", "a");
  f.link(it, "lib", "../lib");
  f.link(it, "other", "x/y");
  f.tree().dir("target/docs");
  f.tree().dir("elsewhere");
  // The link leads to an existing folder, yet it is not accepted as the folder "sub": it is
  // replaced, and a.txt below it is not looked up in "elsewhere".
  f.tree().link("target/docs/sub", f.text("elsewhere"), true);
  // Off Windows the disk holds "..\lib" while the entry holds "../lib", so Identical requires the
  // two separators to count as equal.
  f.tree().link("target/docs/lib", test::kWindows ? "../lib" : "..\\lib");
  f.tree().link("target/docs/other", "x/z");
  auto plan = build_restore_plan(f.staged, f.target(), {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(entry(*plan, "sub").action, PlanAction::overwrite());
  EXPECT_EQ(note(entry(*plan, "sub")), "existing item is a symbolic link; it will be renamed to .bak and replaced");
  EXPECT_EQ(entry(*plan, "sub/a.txt").action, PlanAction::create());
  EXPECT_EQ(note(entry(*plan, "sub/a.txt")), "parent will be replaced");
  EXPECT_EQ(entry(*plan, "lib").action, PlanAction::identical());
  EXPECT_EQ(entry(*plan, "other").action, PlanAction::overwrite());
}

TEST(RestorePlan, RedirectedItemBelowALinkIsNotRestored) {
  CARRIVO_SKIP_UNDER_WINE("wine creates no symbolic links");
  StagedFixture f;
  auto ssh = f.item("configs/ssh");
  f.file(ssh, "config", "Host *");
  f.entry_only(ssh, "bad:name");
  auto docs = f.item("docs");
  f.file(docs, "a.txt", "a");
  f.tree().dir("home/real");
  f.tree().link("home/linked", f.text("home/real"), true);
  // The folder .ssh itself does not exist; the trouble is its parent, which is a link.
  const fs::Path real = f.path("home/linked/.ssh");
  // Locations are keyed by the full item name, and "docs" has none, so it stays below the target.
  auto plan = build_restore_plan(f.staged, f.target(), {{"configs/ssh", real}});
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->redirected.contains("configs/ssh"));
  const PlanEntry& config = entry(*plan, "config");
  EXPECT_EQ(config.base(), real);
  // A redirected item's files lie directly below its real folder, with no item name in between.
  EXPECT_EQ(config.destination, real / "config");
  EXPECT_EQ(config.action,
            PlanAction::not_restored("restore location is not safe: " + f.text("home/linked") +
                                     " is a symlink, junction or file"));
  // An unusable entry keeps its own reason.
  EXPECT_EQ(entry(*plan, "bad:name").action, PlanAction::not_restored("not restorable on this system"));
  // An unusable real location affects only its own item.
  EXPECT_EQ(entry(*plan, "a.txt").action, PlanAction::create());
  ASSERT_FALSE(plan->warnings.empty());
  // The warning about the real location is given even though no entry of the item will be written
  // there.
  EXPECT_EQ(plan->warnings[0], "configs/ssh is restored to its real location: " + fs::path_to_utf8(real));
}

TEST(RestorePlan, StagingSkipsGiveReasonsAndUnusedRecordsBecomeWarnings) {
  StagedFixture f;
  auto bad = f.item("con");
  f.entry_only(bad, "a.txt");
  f.entry_only(bad, "b.txt");
  // This item has no entries, so its skip record finds nothing to attach a reason to.
  auto empty = f.item("aux");
  auto docs = f.item("docs");
  f.file(docs, "kept.txt", "k");
  f.entry_only(docs, "nul.txt");
  f.link(docs, "ln", "kept.txt");
  f.staged.manifest.items[docs].warnings = {"skipped directory .git"};
  const std::string reason = "item skipped: name not valid on Windows";
  // The first two records name a whole item, the last two a single entry of i2.
  f.staged.skips = {{"i0", "con", reason},
                    {"i1", "aux", reason},
                    {"i2", "nul.txt", "reserved Windows device name"},
                    {"i2", "ln", "symlink not restored in staging (created by the apply)"}};
  f.staged.skipped = {{"i0", "a.txt"}, {"i0", "b.txt"}, {"i2", "nul.txt"}};
  (void)empty;
  auto plan = build_restore_plan(f.staged, f.target(), {});
  ASSERT_TRUE(plan);
  // The one record for item "con" gives its reason to both of the item's entries.
  EXPECT_EQ(plan->entries[0].action, PlanAction::not_restored(reason));
  EXPECT_EQ(plan->entries[1].action, PlanAction::not_restored(reason));
  EXPECT_EQ(entry(*plan, "nul.txt").action, PlanAction::not_restored("reserved Windows device name"));
  EXPECT_EQ(entry(*plan, "kept.txt").action, PlanAction::create());
  // Only the record of the empty item i1 turns into a warning; the reasons of i0 and nul.txt
  // already show on entries, and the link's record is dropped. The item's own manifest warning
  // follows, prefixed with its name.
  EXPECT_EQ(plan->warnings, (std::vector<std::string>{"i1/aux: " + reason, "docs: skipped directory .git"}));
}

TEST(RestorePlan, SecretItems) {
  StagedFixture f;
  f.item("history/claude");
  f.item("configs/git");
  f.item("configs/git-marked", true);
  f.item("configs/codex");
  auto plan = build_restore_plan(f.staged, f.target(), {});
  ASSERT_TRUE(plan);
  std::vector<bool> secret;
  for (const auto& i : plan->items) secret.push_back(i.secret);
  // Only git-marked carries the flag: claude history and codex count as secret without it, while
  // plain git does not.
  EXPECT_EQ(secret, (std::vector<bool>{true, false, true, true}));
}

TEST(RestorePlan, HashingReadsTheWholeFile) {
  carrivo::testing::TempTree t;
  std::string big(200000, 'x');
  // With 64 KiB blocks, byte 150000 falls in the third (131072 to 196607), so hashing only the
  // first block would miss the change.
  big[150000] = 'y';
  t.file("a", big);
  auto h = hash_existing_file(t.path("a"));
  ASSERT_TRUE(h);
  std::string other = big;
  other[150000] = 'z';
  t.file("b", other);
  EXPECT_NE(*h, *hash_existing_file(t.path("b")));
  t.file("empty", "");
  auto e = hash_existing_file(t.path("empty"));
  // An empty file has a hash like any other; only the missing file below yields an error.
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)[0], 0xe3);  // SHA-256 of nothing begins e3b0c442
  EXPECT_EQ((*e)[1], 0xb0);
  EXPECT_FALSE(hash_existing_file(t.path("missing")));
}

}  // namespace
}  // namespace carrivo::restore::plan
