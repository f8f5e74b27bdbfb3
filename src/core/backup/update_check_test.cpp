/*
 * Runs a single comparison of two small hand-built manifests and checks the counts, the notes and
 * the refusals that come out of it.
 */
#include "core/backup/update_check.hpp"

#include <gtest/gtest.h>

#include "support/manifest_entries.hpp"

namespace carrivo::backup {
namespace {

using carrivo::testing::manifest_of;
using carrivo::testing::named_item;
using carrivo::testing::sized_file;
using manifest::Entry;
using manifest::Item;
using manifest::Manifest;

// Moved items and the dropped extension list are no loss; every other stored item the fresh backup
// lacks is, and conversation history among them is named on its own.
TEST(UpdateComparisonData, SortsWhatTheFreshBackupLacksIntoMovedAndLost) {
  const Manifest stored = manifest_of(
      {named_item("work", {sized_file("a", 1, 1), sized_file("b", 1, 1)}),
       named_item("repos-files/app", {sized_file("x", 1, 1)}), named_item("app", {sized_file("y", 1, 1)}),
       named_item("configs/extensions", {sized_file("vscode.txt", 1, 1)}),
       named_item("history/claude", {sized_file("h", 1, 1)}), named_item("notes", {})},
      100);
  const Manifest fresh = manifest_of(
      {named_item("work", {sized_file("a", 2, 1)}), named_item("repos/app", {sized_file("repo.json", 1, 1)})},
      19);
  const UpdateComparison c = compare_manifests(stored, fresh);

  // Two fresh items, then the five stored ones without a fresh item of the same name; index 2 is
  // therefore the first of those.
  ASSERT_EQ(c.items.size(), 7u);
  EXPECT_EQ(c.items[0].name, "work");
  // "a" went from size 1 to 2 and is changed; "b" is gone.
  EXPECT_EQ((std::array{c.items[0].added, c.items[0].changed, c.items[0].removed}), (std::array<std::uint64_t, 3>{0, 1, 1}));
  EXPECT_FALSE(c.items[0].no_longer_included);
  EXPECT_EQ(c.items[2].name, "repos-files/app");
  EXPECT_TRUE(c.items[2].no_longer_included);
  // Added is repo.json, changed is "a", removed are b, x, y, vscode.txt and h. Moved items still
  // count as removed files.
  EXPECT_EQ((std::array{c.added, c.changed, c.removed}), (std::array<std::uint64_t, 3>{1, 1, 5}));
  EXPECT_TRUE(c.drops_extension_list);
  ASSERT_EQ(c.moved.size(), 2u);
  EXPECT_EQ(c.moved[0].kind, MovedItem::Kind::RawCopyGone);
  EXPECT_EQ(c.moved[1].kind, MovedItem::Kind::NowRepository);
  EXPECT_EQ(c.moved[1].repository, "repos/app");
  // "notes" holds no files and adds nothing to the counts, yet losing the item itself is a reason
  // to refuse.
  EXPECT_EQ(c.refusals.lacking, (std::vector<std::string>{"history/claude", "notes"}));
  EXPECT_TRUE(c.refusals.lacks_history);
  EXPECT_TRUE(c.refusals.under_a_fifth);  // 19 of 100
  EXPECT_FALSE(c.refusals.no_files);
  EXPECT_TRUE(c.refusals.any());
}

}  // namespace
}  // namespace carrivo::backup
