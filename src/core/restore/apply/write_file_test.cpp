/*
 * Writes single staged files into a real temporary folder and reads the outcome back: bytes,
 * names, time, mode and access. The tests that write build a OneFile, adjust its plan or entry
 * where a case needs it, and hand both to a writer. Three writers share one signature: a plain
 * copy, a move through prepare, flush and finish, and a file sealed in staging and then moved
 * once. Where the outcome must not depend on the route, a test loops over several writers. Listing
 * the destination folder afterwards shows whether a temporary file was left behind.
 */
#include "core/restore/apply/write_file.hpp"
#include "core/restore/apply/write_file_steps.hpp"

#include <gtest/gtest.h>

#include "platform/acl.hpp"
#include "support/skip.hpp"
#include "support/temp_tree.hpp"

namespace carrivo::restore::apply {
namespace {

namespace fs = platform::fs;

// A plan with one item and one entry, the staged file on disk and an empty destination folder.
// Both folders lie in one temporary tree, so the staged file can normally be moved as well as
// copied.
struct OneFile {
  carrivo::testing::TempTree t{"write"};
  plan::RestorePlan plan;
  plan::PlanEntry entry;

  // The planned size is passed apart from the staged bytes, so that a test can make the two
  // disagree.
  OneFile(std::string_view staged, std::uint64_t size, bool secret = false) {
    t.file("stage/f", staged);
    t.dir("dest");
    // The secret flag is set on the plan's item only; the entry is tied to that item by the shared
    // id "i0".
    plan.items = {{"i0", "docs", secret}};
    entry.item = plan::make_entry_item("i0", "docs", {}, t.path("stage"));
    entry.stored_path = "f";
    entry.destination = t.path("dest/f");
    entry.size = size;
  }
  // Callers compare the whole list, so a leftover temporary file fails them just as a missing
  // result does. A folder that cannot be listed gives an empty list.
  std::vector<std::string> names_in_dest() const {
    std::vector<std::string> out;
    auto listed = fs::list_dir(t.path("dest"));
    if (listed)
      for (const auto& e : *listed) out.push_back(e.name);
    return out;
  }
};

TEST(WriteStagedFile, LengthChecksLeaveNoTemporaryFile) {
  struct Case {
    std::string staged;
    std::uint64_t size;
    std::string error;  // empty: written
  };
  // An empty file is valid when zero bytes were planned. The mismatches run both ways, too long (6
  // for 4) and too short (2 for 4). The last case is 3145728 bytes, exactly three blocks of
  // kCopyBlock, so the copy has to go past its first block and end on a block boundary.
  const Case cases[] = {{"", 0, ""},
                        {"", 3, "staged file has 0 bytes, expected 3"},
                        {"abcdef", 4, "staged file has 6 bytes, expected 4"},
                        {"ab", 4, "staged file has 2 bytes, expected 4"},
                        {std::string(3 << 20, 'q'), 3 << 20, ""}};
  for (const auto& c : cases) {
    OneFile f(c.staged, c.size);
    auto r = write_staged_file(f.plan, {}, f.entry);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*fs::read_file(f.entry.destination), c.staged);
      EXPECT_EQ(f.names_in_dest(), (std::vector<std::string>{"f"}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
      // A wrong length is a failure of this entry alone: it must not be reported as a full disk or
      // as a cancelled run.
      EXPECT_FALSE(r.error().disk_full || r.error().cancelled);
      EXPECT_TRUE(f.names_in_dest().empty());
    }
  }
}

using Writer = std::expected<std::optional<std::string>, EntryFailure> (*)(const plan::RestorePlan&, const CancelView&,
                                                                           const plan::PlanEntry&);
// Declared ahead of its definition below because the next test already takes its address.
std::expected<std::optional<std::string>, EntryFailure> write_moving(const plan::RestorePlan& plan,
                                                                     const CancelView& cancel,
                                                                     const plan::PlanEntry& entry);

// The same for a copied and for a moved staged file.
TEST(WriteStagedFile, NeverReplacesWhatAppearedAndStopsWhenCancelled) {
  for (Writer write : {Writer(&write_staged_file), Writer(&write_moving)}) {
    OneFile taken("new", 3);
    // Put there after the entry was built, the file plays an item that turned up between the
    // preview and the move. It must keep its own bytes, and the temporary file must be gone.
    taken.t.file("dest/f", "theirs");
    auto r = write(taken.plan, {}, taken.entry);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "something appeared at the destination during the restore; not overwritten");
    EXPECT_EQ(*fs::read_file(taken.entry.destination), "theirs");
    EXPECT_EQ(taken.names_in_dest(), (std::vector<std::string>{"f"}));

    OneFile cancelled("new", 3);
    CancelFlag flag = make_cancel_flag();
    // The flag is raised before the write begins, so no part of the file may reach the destination
    // folder.
    flag->store(true);
    auto c = write(cancelled.plan, flag, cancelled.entry);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, "cancelled");
    EXPECT_TRUE(c.error().cancelled);
    EXPECT_TRUE(cancelled.names_in_dest().empty());
    // Cancelling must leave the staged file in place with its bytes, for the moving writer too.
    EXPECT_EQ(*fs::read_file(*cancelled.entry.staged()), "new");

    OneFile unstaged("new", 3);
    // The item is rebuilt without its staging folder, so the entry has no staged path to read
    // from.
    unstaged.entry.item = plan::make_entry_item("i0", "docs");
    EXPECT_EQ(write(unstaged.plan, {}, unstaged.entry).error().message, "no staged file");
  }
}

TEST(WriteStagedFile, ModesAndTimes) {
  struct Case {
    bool secret;
    std::optional<std::uint32_t> stored;
    std::uint32_t mode;
    bool readonly;
  };
  // Without a stored mode a file gets 0600 when secret and 0644 otherwise. A stored mode can only
  // lose bits: secret 0777 becomes 0700, 04755 loses its setuid bit, 0666 loses write for group
  // and others. The decimal values 493 and 420 equal 0755 and 0644 and so pass unchanged. The file
  // is read-only exactly where the owner-write bit is missing, as in 0444 and 0400.
  const Case cases[] = {{true, std::nullopt, 0600, false}, {false, std::nullopt, 0644, false},
                        {false, 0444, 0444, true},         {true, 0400, 0400, true},
                        {true, 0777, 0700, false},         {false, 04755, 0755, false},
                        {false, 0777, 0755, false},        {false, 0666, 0644, false},
                        {false, 493, 0755, false},         {false, 420, 0644, false}};
  for (const auto& c : cases) {
    OneFile f("x", 1, c.secret);
    f.entry.mode = c.stored;
    // A negative time must survive the write unchanged, also for the files that end up read-only.
    f.entry.mtime = -1234567;
    ASSERT_TRUE(write_staged_file(f.plan, {}, f.entry));
    EXPECT_EQ(effective_mode(c.secret, c.stored), c.mode);
    auto info = fs::symlink_status(f.entry.destination);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->readonly, c.readonly) << c.mode;
    // Windows has no such permission bits to compare, so there only the read-only attribute above
    // is checked.
    if (!test::kWindows) {
      EXPECT_EQ(info->mode, c.mode);
    }
    EXPECT_EQ(info->mtime, -1234567);
  }
}

TEST(WriteStagedFile, HooksOfAStoredRepositoryAreNeverExecutable) {
  // The match ignores case and covers names that Windows can resolve to ".git": one with a
  // trailing dot and space, and the short name "git~1". The folder ".git/hooks" itself does not
  // count, "hooks" must follow ".git" directly, and "x.git" is a different component.
  const struct {
    std::string_view path;
    bool hook;
  } cases[] = {{".git/hooks/post-checkout", true}, {"src/.GIT/Hooks/pre-commit", true},
               {"a/.git. /hooks/x", true},         {"a/git~1/hooks/x", true},
               {".git/hooks", false},              {"hooks/x", false},
               {".git/x/hooks/y", false},          {"x.git/hooks/y", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_git_hook_path(c.path), c.hook) << c.path;
    // A hook loses its execute bits after the usual limit: 0777 is first cut to 0755 and then to
    // 0644. The secret 0700 becomes 0600 in the same way.
    EXPECT_EQ(effective_mode(false, 0777, c.path), c.hook ? 0644u : 0755u) << c.path;
    EXPECT_EQ(effective_mode(true, 0700, c.path), c.hook ? 0600u : 0700u) << c.path;
  }
}

// As the apply writes a file from a staging folder it throws away afterwards.
std::expected<std::optional<std::string>, EntryFailure> write_moving(const plan::RestorePlan& plan,
                                                                     const CancelView& cancel,
                                                                     const plan::PlanEntry& entry) {
  // Asks for the staged file to be moved, and passes an empty block, so a copy that becomes
  // necessary allocates its own.
  auto prepared = prepare_staged_file(plan, cancel, entry, PrepareOptions{true, {}});
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // The flush has to come before finish_staged_file, which closes the file and takes the flush
  // result to decide about the move.
  const platform::IoStatus flushed = prepared->file.sync();
  return finish_staged_file(*prepared, flushed);
}

// As the apply writes a staged file on its destination's volume where a file's access is its own:
// sealed in staging, flushed, moved once.
std::expected<std::optional<std::string>, EntryFailure> write_straight(const plan::RestorePlan& plan,
                                                                       const CancelView& cancel,
                                                                       const plan::PlanEntry& entry) {
  auto folder = fs::symlink_status(entry.destination.parent_path());
  // Sealing needs the device of the destination's folder, not of the destination, which does not
  // exist yet.
  auto sealed = seal_staged_file(plan, cancel, entry, folder ? folder->device : 0);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  if (!*sealed) return std::unexpected(EntryFailure::fixed("not on the destination's volume"));
  // Opened for reading because sealing has already set the final mode, and one such as 0444 can
  // refuse an open for writing.
  auto staged = fs::File::open((*sealed)->staged, fs::OpenMode::Read);
  const platform::IoStatus flushed =
      staged ? staged->sync() : platform::IoStatus(std::unexpected(staged.error()));
  // The caller does the rename itself; move_sealed_into_place only receives its result together
  // with that of the flush.
  const platform::IoStatus moved = fs::rename_no_replace((*sealed)->staged, (*sealed)->destination);
  return move_sealed_into_place(**sealed, flushed, moved);
}

TEST(WriteStagedFile, AMovedStagedFileMeetsTheSameChecks) {
  struct Case {
    std::string staged;
    std::uint64_t size;
    std::optional<std::uint32_t> stored;
    std::string error;  // empty: written
  };
  // The 0444 case checks that a file already made read-only can still be moved to its name and
  // keeps its time. The two mismatches must fail before anything appears in the destination
  // folder.
  const Case cases[] = {{"", 0, std::nullopt, ""},
                        {"abc", 3, 0444, ""},
                        {"abcdef", 4, std::nullopt, "staged file has 6 bytes, expected 4"},
                        {"", 3, std::nullopt, "staged file has 0 bytes, expected 3"}};
  for (const auto& c : cases) {
    for (Writer write : {Writer(&write_moving), Writer(&write_straight)}) {
      // The straight route applies only where a moved file's access is its own, so it is left out
      // on other systems.
      if (write == Writer(&write_straight) && !fs::moved_file_keeps_own_access()) continue;
      OneFile f(c.staged, c.size);
      f.entry.mode = c.stored;
      f.entry.mtime = 86400;
      auto r = write(f.plan, {}, f.entry);
      if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*fs::read_file(f.entry.destination), c.staged);
        EXPECT_EQ(f.names_in_dest(), (std::vector<std::string>{"f"}));
        EXPECT_TRUE(fs::is_missing(*f.entry.staged()));  // moved, not copied
        auto info = fs::symlink_status(f.entry.destination);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->mtime, 86400);
        EXPECT_EQ(info->readonly, c.stored == 0444u);
        if (!test::kWindows) {
          EXPECT_EQ(info->mode, c.stored.value_or(0644));
        }
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
        EXPECT_TRUE(f.names_in_dest().empty());
      }
    }
  }
}

// Read back after the move, for a copied and for a moved staged file (owner-only, as staging
// writes it): a restored file has what its folder gives new files, unless its item is secret.
TEST(WriteStagedFile, TakesTheFoldersAccessUnlessSecret) {
  if (!test::kWindows) GTEST_SKIP() << "access lists are Windows's; here the mode stands for them (ModesAndTimes)";
  for (Writer write : {Writer(&write_staged_file), Writer(&write_moving)}) {
    for (bool secret : {false, true}) {
      OneFile f("x", 1, secret);
      // The fixture's staged file is replaced by an owner-only one, so that a move which merely
      // kept the staged access would be noticed for items that are not secret.
      ASSERT_TRUE(fs::remove_file(*f.entry.staged()));
      ASSERT_TRUE(fs::write_file(*f.entry.staged(), "x", fs::Access::OwnerOnly));
      // Two reference files in the same folder show what each kind of access looks like there; the
      // restored file is compared with them and not with a fixed text.
      ASSERT_TRUE(fs::write_file(f.t.path("dest/plain"), "", fs::Access::Normal));
      ASSERT_TRUE(fs::write_file(f.t.path("dest/owner-only"), "", fs::Access::OwnerOnly));
      auto r = write(f.plan, {}, f.entry);
      ASSERT_TRUE(r) << r.error().message;
      // The write succeeded, and the optional inside must be empty too: a warning would mean the
      // access or the attribute was refused.
      EXPECT_FALSE(*r) << **r;
      const auto plain = platform::access_text(f.t.path("dest/plain"));
      const auto owner_only = platform::access_text(f.t.path("dest/owner-only"));
      const auto restored = platform::access_text(f.entry.destination);
      ASSERT_TRUE(plain && owner_only && restored);
      ASSERT_NE(*plain, *owner_only);  // else this test could not tell them apart
      EXPECT_EQ(*restored, secret ? *owner_only : *plain) << "secret " << secret;
    }
  }
}

TEST(WriteStagedFile, AStagedFileOnAnotherVolumeIsCopied) {
  // Shared memory is a volume of its own on Linux: the move there fails as it would across drives.
  const fs::Path shm = fs::path_from_utf8("/dev/shm");
  OneFile f("bytes", 5);
  auto here = fs::status(f.t.root());
  auto there = fs::status(shm);
  // Device 0 is taken as unknown, so it cannot prove that the two folders lie on different
  // volumes.
  if (!there || !here || there->device == here->device || there->device == 0)
    GTEST_SKIP() << "no second volume at /dev/shm";
  f.entry.item = plan::make_entry_item("i0", "docs", {}, shm);
  // /dev/shm lies outside the temporary tree, so the file is named after the tree's root folder
  // and has to be removed by hand.
  f.entry.stored_path = fs::path_to_utf8(f.t.root().filename()) + "-staged";
  const fs::Path staged = *f.entry.staged();
  ASSERT_TRUE(fs::write_file(staged, "bytes"));
  // Not sealed for a straight move: its volume is not its destination's.
  auto sealed = seal_staged_file(f.plan, {}, f.entry, here->device);
  ASSERT_TRUE(sealed) << sealed.error().message;
  EXPECT_FALSE(*sealed);
  auto r = write_moving(f.plan, {}, f.entry);
  // Read and removed before the assertion on the write, which would otherwise return early and
  // leave the file in /dev/shm.
  auto left = fs::read_file(staged);
  (void)fs::remove_file(staged);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*fs::read_file(f.entry.destination), "bytes");
  // The staged file is still there with its bytes, which shows that it was copied and not moved.
  EXPECT_EQ(left, "bytes");
  EXPECT_EQ(f.names_in_dest(), (std::vector<std::string>{"f"}));
}

}  // namespace
}  // namespace carrivo::restore::apply
