/*
 * Checks backup names as pure text first, then the moves on real files in a temporary tree. The
 * name tests count bytes around the 255 limit. The move tests read contents back after each step,
 * to show that the item arrived whole and that whatever held the wanted name is unchanged. The
 * last test drives put_back_existing with a free and with an occupied destination and compares
 * both lists of the report.
 */
#include "core/restore/apply/backup_names.hpp"

#include <gtest/gtest.h>

#include "support/skip.hpp"
#include "support/temp_tree.hpp"

namespace carrivo::restore::apply {
namespace {

namespace fs = platform::fs;
constexpr std::string_view kStamp = "20260304-050607";

std::string own_name(const fs::Path& p) { return fs::path_to_utf8(p.filename()); }

TEST(BackupNames, SuffixesCountersAndCuttingTo255Bytes) {
  const fs::Path dir = fs::path_from_utf8("d");
  EXPECT_EQ(make_backup_name(dir / "notes.txt", kStamp, 0), dir / "notes.txt.bak-20260304-050607");
  EXPECT_EQ(make_backup_name(dir / "notes.txt", kStamp, 17), dir / "notes.txt.bak-20260304-050607-17");
  const std::string ascii(250, 'a');
  // The suffix takes 20 bytes (5 for ".bak-" and 15 for the stamp), which leaves 235 of the 250.
  // Counter 1 adds "-1", so two more bytes go and 233 remain.
  EXPECT_EQ(own_name(make_backup_name(dir / ascii, kStamp, 0)), std::string(235, 'a') + ".bak-20260304-050607");
  EXPECT_EQ(own_name(make_backup_name(dir / ascii, kStamp, 1)), std::string(233, 'a') + ".bak-20260304-050607-1");
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xF0\x9F\x98\x80";  // U+1F600, four bytes
  const std::string cut = own_name(make_backup_name(dir / fs::path_from_utf8(wide), kStamp, 0));
  // The 400 bytes must shrink to at most 235. Whole characters of four bytes go, so 58 of them
  // stay, which is 232 bytes; cutting at 235 would split the 59th.
  EXPECT_EQ(cut, wide.substr(0, 232) + ".bak-20260304-050607");
  EXPECT_EQ(make_backup_name(dir / std::string(235, 'b'), kStamp, 0).filename().string().size(), 255u);
}

TEST(BackupNames, TheFirstFreeNameAndNoneWhenAllAreTaken) {
  carrivo::testing::TempTree t;
  t.file("notes.txt", "mine");
  t.file("notes.txt.bak-20260304-050607", "older");
  auto moved = rename_to_backup_name(kStamp, t.path("notes.txt"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, t.path("notes.txt.bak-20260304-050607-1"));
  EXPECT_EQ(*fs::read_file(*moved), "mine");
  EXPECT_EQ(*fs::read_file(t.path("notes.txt.bak-20260304-050607")), "older");

  t.file("full.txt", "stays");
  // Occupies all 10001 candidates, counters 0 to 10000 inclusive, so the search runs out instead
  // of finding a free name.
  for (std::uint32_t n = 0; n <= kMaxBackupCounter; ++n)
    ASSERT_TRUE(fs::write_file(make_backup_name(t.path("full.txt"), kStamp, n), ""));
  auto none = rename_to_backup_name(kStamp, t.path("full.txt"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no free backup name");
  EXPECT_EQ(*fs::read_file(t.path("full.txt")), "stays");
}

TEST(BackupNames, FoldersAndLinksMoveAsThemselvesAndNothingIsReplaced) {
  CARRIVO_SKIP_UNDER_WINE("wine creates no symbolic links");
  carrivo::testing::TempTree t;
  t.file("folder/inner/x", "x");
  t.dir("empty");
  t.file("target.txt", "target");
  t.link("ln", "target.txt");
  t.file("ro", "ro");
  // On POSIX a rename needs write permission on the folder and not on the file, so a read-only
  // file must still move.
  ASSERT_TRUE(fs::set_mode(t.path("ro"), 0444));
  // A plain POSIX rename would replace the empty folder.
  auto onto_empty = rename_no_replace(t.path("folder"), t.path("empty"));
  ASSERT_FALSE(onto_empty);
  EXPECT_EQ(onto_empty.error().kind, platform::IoKind::AlreadyExists);
  EXPECT_EQ(*fs::read_file(t.path("folder/inner/x")), "x");

  ASSERT_TRUE(rename_no_replace(t.path("folder"), t.path("moved")));
  EXPECT_EQ(*fs::read_file(t.path("moved/inner/x")), "x");
  ASSERT_TRUE(rename_no_replace(t.path("ln"), t.path("ln2")));
  EXPECT_EQ(fs::symlink_status(t.path("ln2"))->type, fs::EntryType::Link);
  // The link text is unchanged, which shows that the link was moved and its target was not.
  EXPECT_EQ(*fs::read_link(t.path("ln2")), "target.txt");
  ASSERT_TRUE(rename_no_replace(t.path("ro"), t.path("ro2")));
  EXPECT_TRUE(fs::is_missing(t.path("ro")));
}

TEST(BackupNames, PuttingBack) {
  carrivo::testing::TempTree t;
  t.file("item.bak", "original");
  plan::PlanEntry e;
  e.destination = t.path("item");
  ApplyReport report;
  report.backed_up.emplace_back(e.destination, t.path("item.bak"));
  put_back_existing(report, e, t.path("item.bak"));
  EXPECT_TRUE(report.backed_up.empty());
  EXPECT_TRUE(report.failed.empty());
  EXPECT_EQ(*fs::read_file(t.path("item")), "original");

  t.file("other.bak", "original");
  t.file("other", "in the way");
  plan::PlanEntry o;
  o.destination = t.path("other");
  report.backed_up.emplace_back(o.destination, t.path("other.bak"));
  put_back_existing(report, o, t.path("other.bak"));
  ASSERT_EQ(report.failed.size(), 1u);
  EXPECT_TRUE(report.failed[0].second.starts_with("restore failed AND the original could not be put back ("));
  EXPECT_TRUE(report.failed[0].second.ends_with("); the original is at " + t.text("other.bak")));
  // The failed move leaves the backup where it was, so its entry must stay in the report.
  EXPECT_EQ(report.backed_up.size(), 1u);
}

}  // namespace
}  // namespace carrivo::restore::apply
