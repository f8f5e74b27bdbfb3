/*
 * Tests of the printed review list, the lookup of rows and the tick edits. The rendering tests
 * compare whole texts, so a change of spacing or wording shows up here. The lists are built by
 * hand from small helper rows, without scanning a disk.
 */
#include "core/selection/review_edit.hpp"

#include <gtest/gtest.h>

namespace carrivo::selection {
namespace {

namespace fs = platform::fs;

// The row stays ticked and not secret, the defaults of ReviewItem, until a test changes it.
ReviewItem row(std::string key, std::string label, ItemKind kind, std::uint64_t files, std::uint64_t size) {
  ReviewItem r;
  r.key = std::move(key);
  r.label = std::move(label);
  r.kind = kind;
  r.files = files;
  r.size = size;
  return r;
}

// The overlap check reads item.source and not the key, so the path has to be set in both places.
ReviewItem folder_row(const std::string& path, std::string label) {
  ReviewItem r = row("folder:" + path, std::move(label), ItemKind::Folder, 1, 0);
  r.item.source = fs::path_from_utf8(path);
  return r;
}

TEST(RenderReviewList, EmptyListHasNoTotals) { EXPECT_EQ(render_review_list({}, true), "Nothing to back up.\n"); }

TEST(RenderReviewList, GoldenTextWithMarksCountsNotesAndTotals) {
  ReviewList list;
  list.push_back(row("config:git", "Git configuration", ItemKind::Config, 1, 1048576));
  // This row covers the rules for secret rows: its warning is counted but its text must not
  // appear, while its note is printed with the escape character made visible.
  ReviewItem ssh = row("config:ssh", "SSH keys and config", ItemKind::Config, 3, 0);
  ssh.secret = true;
  ssh.warnings = {"a secret warning"};
  ssh.notes = {"a note\x1b[31m"};
  list.push_back(ssh);
  ReviewItem warned = row("config:zed", "Zed", ItemKind::Config, 2, 1572864);
  warned.warnings = {"skipped directory .git"};
  warned.ticked = false;
  list.push_back(warned);
  // Rows 4 to 10 bring the list to a two-digit number, which shows the padding of the single-digit
  // ones.
  for (int i = 4; i <= 10; ++i) {
    ReviewItem h = row(fmt::format("history:t{}", i), fmt::format("h{}", i), ItemKind::History, 0, 0);
    h.ticked = i != 10;
    list.push_back(h);
  }
  const std::string expected =
      "[x]  1. Git configuration (config) 1 files, 1.0 MiB   key: config:git\n"
      "[x]  2. SSH keys and config (config) 3 files, 0.0 MiB [SECRET], 1 warnings   key: config:ssh\n"
      "       a note\\u{1B}[31m\n"
      "[ ]  3. Zed (config) 2 files, 1.5 MiB, 1 warnings   key: config:zed\n"
      "       warning: skipped directory .git\n"
      "[x]  4. h4 (history) 0 files, 0.0 MiB   key: history:t4\n"
      "[x]  5. h5 (history) 0 files, 0.0 MiB   key: history:t5\n"
      "[x]  6. h6 (history) 0 files, 0.0 MiB   key: history:t6\n"
      "[x]  7. h7 (history) 0 files, 0.0 MiB   key: history:t7\n"
      "[x]  8. h8 (history) 0 files, 0.0 MiB   key: history:t8\n"
      "[x]  9. h9 (history) 0 files, 0.0 MiB   key: history:t9\n"
      "[ ] 10. h10 (history) 0 files, 0.0 MiB   key: history:t10\n"
      "Secret items are marked; their contents are never displayed.\n"
      "Ticked: 8 items, 4 files, 1.0 MiB\n";
  // The totals leave out the unticked rows 3 and 10: 8 items, 1 + 3 files, and 1.0 MiB without
  // Zed's 1.5.
  EXPECT_EQ(render_review_list(list, true), expected);
  // The short form leaves the warning texts out, nothing else.
  std::string brief = expected;
  brief.erase(brief.find("       warning: skipped"), std::string_view("       warning: skipped directory .git\n").size());
  EXPECT_EQ(render_review_list(list, false), brief);
}

TEST(RenderReviewList, OverlapLinesOnBothTickedRowsOnly) {
  // "/W/site" lies inside "/w" once case is ignored. "/workshop" only begins with the same letter
  // and is a different path component, so it overlaps with neither.
  ReviewList list{folder_row("/w", "w"), folder_row("/W/site", "site"), folder_row("/workshop", "workshop")};
  const std::string both =
      "[x]  1. w (folder) 1 files, 0.0 MiB   key: folder:/w\n"
      "       warning: overlaps with site: its files would be stored twice\n"
      "[x]  2. site (folder) 1 files, 0.0 MiB   key: folder:/W/site\n"
      "       warning: overlaps with w: its files would be stored twice\n"
      "[x]  3. workshop (folder) 1 files, 0.0 MiB   key: folder:/workshop\n"
      "Ticked: 3 items, 3 files, 0.0 MiB\n";
  EXPECT_EQ(render_review_list(list, true), both);
  // Unticking one row of the pair clears the warning from both.
  list[1].ticked = false;
  EXPECT_EQ(render_review_list(list, true),
            "[x]  1. w (folder) 1 files, 0.0 MiB   key: folder:/w\n"
            "[ ]  2. site (folder) 1 files, 0.0 MiB   key: folder:/W/site\n"
            "[x]  3. workshop (folder) 1 files, 0.0 MiB   key: folder:/workshop\n"
            "Ticked: 2 items, 2 files, 0.0 MiB\n");
  for (auto& r : list) r.ticked = false;
  EXPECT_TRUE(render_review_list(list, false).ends_with("Ticked: 0 items, 0 files, 0.0 MiB\n"));
}

// The last two keys differ only in case, which lets the lookup tests tell an exact match from an
// ambiguous one.
ReviewList lookup_list() {
  return {row("config:ssh", "ssh", ItemKind::Config, 0, 0), row("history:claude", "c", ItemKind::History, 0, 0),
          row("config:Git", "g", ItemKind::Config, 0, 0), row("config:git", "g2", ItemKind::Config, 0, 0)};
}

TEST(ResolveItemRef, NumbersAndKeys) {
  const ReviewList list = lookup_list();
  struct Case {
    std::string ref;
    std::optional<std::size_t> pos;
  };
  // Row numbers count from 1 and positions from 0, so " 2 " gives 1. The list has four rows, which
  // puts "5" just past the end, and the 25-digit number does not fit in 64 bits.
  const Case cases[] = {
      {" 2 ", 1},
      {"4", 3},
      {"0", std::nullopt},
      {"5", std::nullopt},
      {"1234567890123456789012345", std::nullopt},
      {"+2", std::nullopt},
      {"ssh", 0},
      {" config:ssh\t", 0},
      {"HISTORY:CLAUDE", 1},
      {"config:git", 3},  // exact bytes win over the two case-blind matches
      {"GIT", std::nullopt},  // two rows match without regard to case
      {"history", std::nullopt},
      {"nothing:here", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_item_ref(list, c.ref), c.pos) << "ref '" << c.ref << "'";
}

TEST(SetTickedByRefs, ReportsUnmatchedTrimmedAndKeysAreNeverNumbers) {
  ReviewList list = lookup_list();
  // The unknown reference in the middle comes back trimmed and does not stop the one after it from
  // being applied.
  EXPECT_EQ(untick_by_refs(list, {"1", "  nope  ", "history:claude"}), std::vector<std::string>{"nope"});
  EXPECT_EQ(unticked_keys(list), (std::vector<std::string>{"config:ssh", "history:claude"}));
  EXPECT_EQ(tick_by_refs(list, {"ssh"}), std::vector<std::string>{});
  EXPECT_EQ(unticked_keys(list), std::vector<std::string>{"history:claude"});
  // With numbers not allowed, "3" is looked up as a key and then as "config:3"; neither exists, so
  // the third row stays ticked.
  EXPECT_EQ(untick_by_keys(list, {"3"}), std::vector<std::string>{"3"});
  EXPECT_TRUE(list[2].ticked);
  EXPECT_EQ(all_item_keys(list), (std::vector<std::string>{"config:ssh", "history:claude", "config:Git", "config:git"}));
  list[0].size = 5;
  list[0].files = 2;
  // Only "history:claude" is still unticked, which leaves three items; the files and bytes all
  // come from the first row.
  const ReviewTotals t = ticked_totals(list);
  EXPECT_EQ(t.items, 3u);
  EXPECT_EQ(t.files, 2u);
  EXPECT_EQ(t.bytes, 5u);
}

}  // namespace
}  // namespace carrivo::selection
