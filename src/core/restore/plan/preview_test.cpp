/*
 * Checks the restore preview by comparing its text, in two tests the whole of it, so a change to
 * wording, spacing or order shows up here. Plans are put together by hand from items and entries,
 * and the paths in them ("T", "H/.claude") are only rendered. The cases cover size rounding, a
 * plan without sections, one with every section that a preview without verbose can have, the cut
 * at 40 lines and the remark on a missing target.
 */
#include "core/restore/plan/preview.hpp"

#include <gtest/gtest.h>

namespace carrivo::restore::plan {
namespace {

namespace fs = platform::fs;

// Builds an entry that lies under the target "T". A test for a real location has to replace both
// the item's base and the destination afterwards.
PlanEntry make(const PlanItem& item, std::string path, PlanAction action, EntryKind kind = EntryKind::File,
               std::uint64_t size = 0) {
  PlanEntry e;
  e.item = make_entry_item(item.id, item.name, fs::path_from_utf8("T"));
  e.stored_path = std::move(path);
  e.action = std::move(action);
  e.kind = kind;
  e.size = size;
  // Reads the item name and the stored path back from the entry, so both must be set before this
  // line.
  e.destination = fs::path_from_utf8("T/" + e.item_name() + "/" + e.stored_path);
  return e;
}

TEST(PlanPreview, FormatSizeBoundaries) {
  // Each unit is tested on both sides of its limit. 1280 and 1792 bytes are exactly 1.25 and 1.75
  // KiB, ties that go to the even digit: 1.2 and 1.8. 1075838976 bytes are about 1.002 GiB and
  // show as 1.00.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0 B"},           {1023, "1023 B"},         {1024, "1.0 KiB"},       {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"}, {1073741823, "1024.0 MiB"}, {1073741824, "1.00 GiB"}, {1610612736, "1.50 GiB"},
      {1126, "1.1 KiB"},    {1075838976, "1.00 GiB"}, {1280, "1.2 KiB"}, {1792, "1.8 KiB"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(format_size(n), text) << n;
}

TEST(PlanPreview, QuietPlanEndsWithTheTotalLine) {
  RestorePlan plan;
  plan.target = fs::path_from_utf8("T");
  plan.target_exists = true;
  // The second item has no entries and must still get its line of zeros.
  plan.items = {{"i0", "docs", false}, {"i1", "empty", false}};
  // The identical folder adds to the counts but not to the size, so 2048 bytes remain: 2.0 KiB.
  plan.entries = {make(plan.items[0], "a.txt", PlanAction::create(), EntryKind::File, 2048),
                  make(plan.items[0], "sub", PlanAction::identical(), EntryKind::Folder)};
  EXPECT_EQ(render_plan_preview(plan, false),
            "Target folder: T\n"
            "\n"
            "Items:\n"
            "  docs: 1 to create, 1 identical, 0 different (would be overwritten), 0 skipped, 2.0 KiB to write\n"
            "  empty: 0 to create, 0 identical, 0 different (would be overwritten), 0 skipped, 0 B to write\n"
            "\n"
            "Total: 1 to create, 1 identical, 0 different, 0 skipped, 2.0 KiB to write");
}

TEST(PlanPreview, SectionsSecretsRealLocationsAndRepositories) {
  RestorePlan plan;
  plan.target = fs::path_from_utf8("T");
  plan.target_exists = false;
  // The escape character in the first name must come out as visible text wherever the name is
  // printed. The third item has only a repository entry and must not appear at all.
  plan.items = {{"i0", "docs\x1b", false}, {"i1", "configs/claude", true}, {"i2", "repos/app", false}};
  plan.redirected = {"configs/claude"};
  auto over = make(plan.items[0], "a.txt", PlanAction::overwrite(), EntryKind::File, 10);
  over.note = "existing item is a symbolic link; it will be renamed to .bak and replaced";
  // As a folder, this entry is listed with a closing slash.
  auto sub = make(plan.items[0], "sub", PlanAction::not_restored("path goes through a symlink or a file"),
                  EntryKind::Folder);
  auto claude_ok = make(plan.items[1], "settings.json", PlanAction::overwrite(), EntryKind::File, 5);
  // make() based the entry on "T"; the item's location line is taken from this base, and the
  // entry's own line from the destination set next.
  claude_ok.item = make_entry_item(plan.items[1].id, plan.items[1].name, fs::path_from_utf8("H/.claude"));
  claude_ok.destination = fs::path_from_utf8("H/.claude/settings.json");
  // Copied after the base was changed, so it shares the real location. It also keeps the size of
  // 5, which must not be counted because the entry is not restored.
  auto stray = claude_ok;
  stray.stored_path = "stray.txt";
  stray.destination = fs::path_from_utf8("H/.claude/stray.txt");
  stray.action = PlanAction::not_restored("not an expected claude config file");
  // The text has to equal kRepositoryReason; otherwise the entry would be counted and listed as
  // skipped.
  auto repo = make(plan.items[2], "x", PlanAction::not_restored("handled by the repository restore"));
  plan.entries = {over, sub, claude_ok, stray, repo};
  plan.warnings = {"configs/claude is restored to its real location: H/.claude", "bell\x07"};
  // The totals follow from four of the five entries: two different with 10 + 5 = 15 bytes, and two
  // skipped. The target remark appears because a.txt is written below "T".
  EXPECT_EQ(render_plan_preview(plan, false),
            "Target folder: T (does not exist yet, will be created)\n"
            "\n"
            "Items:\n"
            "  docs\\u{1B}: 0 to create, 0 identical, 1 different (would be overwritten), 1 skipped, 10 B to write\n"
            "  configs/claude -> H/.claude [REAL LOCATION] [SECRET]: 0 to create, 0 identical, 1 different (would be "
            "overwritten), 1 skipped, 5 B to write\n"
            "\n"
            "Total: 0 to create, 0 identical, 2 different, 2 skipped, 15 B to write\n"
            "\n"
            "Would be OVERWRITTEN (2):\n"
            "  docs\\u{1B}/a.txt (existing item is a symbolic link; it will be renamed to .bak and replaced)\n"
            "  configs/claude/settings.json  -> H/.claude/settings.json [SECRET]\n"
            "\n"
            "Skipped (2):\n"
            "  docs\\u{1B}/sub/: path goes through a symlink or a file\n"
            "  configs/claude/stray.txt  -> H/.claude/stray.txt [SECRET]: not an expected claude config file\n"
            "\n"
            "Warnings (2):\n"
            "  configs/claude is restored to its real location: H/.claude\n"
            "  bell\\u{7}");
}

TEST(PlanPreview, LongSectionsAreCutUnlessVerbose) {
  // Exactly at the limit and one above it: 40 lines are shown in full, while 41 lose the last one.
  for (std::size_t n : {40u, 41u}) {
    RestorePlan plan;
    plan.target = fs::path_from_utf8("T");
    plan.target_exists = true;
    plan.items = {{"i0", "d", false}};
    for (std::size_t i = 0; i < n; ++i)
      plan.entries.push_back(make(plan.items[0], "f" + std::to_string(i), PlanAction::not_restored("r")));
    const std::string cut = render_plan_preview(plan, false);
    const std::string all = render_plan_preview(plan, true);
    EXPECT_NE(cut.find(fmt::format("Skipped ({}):\n", n)), std::string::npos);
    EXPECT_NE(cut.find("  d/f39: r"), std::string::npos);
    // Holds for both sizes: with 40 entries there is no f40, and with 41 it is the one cut off.
    EXPECT_EQ(cut.find("  d/f40: r") != std::string::npos, false);
    // The plan has no warnings, so the skipped section comes last and its closing remark ends the
    // text.
    EXPECT_EQ(cut.ends_with("  ... and 1 more"), n == 41) << n;
    EXPECT_TRUE(all.ends_with(fmt::format("  d/f{}: r", n - 1))) << n;
  }
}

TEST(PlanPreview, TargetRemarkOnlyWhenSomethingIsWrittenThere) {
  RestorePlan plan;
  plan.target = fs::path_from_utf8("T");
  plan.items = {{"i0", "configs/git", false}, {"i1", "d", false}};
  plan.redirected = {"configs/git"};
  // The created file belongs to a redirected item, and the entry below the target is not restored,
  // so nothing would be written to "T".
  plan.entries = {make(plan.items[0], ".gitconfig", PlanAction::create()),
                  make(plan.items[1], "x", PlanAction::not_restored("r"))};
  // The line break directly after "T" is what shows that no remark was added.
  EXPECT_TRUE(render_plan_preview(plan, false).starts_with("Target folder: T\n"));
}

}  // namespace
}  // namespace carrivo::restore::plan
