/*
 * Runs route_items on plans built in memory and reads back the reason of each entry, with "-" for
 * an entry still to be restored. No disk is touched: the entries only name a staging folder, so
 * whether staged() yields a path follows from the action that routing left behind.
 */
#include "core/restore/plan/routing.hpp"

#include <gtest/gtest.h>

namespace carrivo::restore::plan {
namespace {

// The item gets a staging folder so that a missing staged() points to the action and not to the
// item. The item's name doubles as its id.
PlanEntry make(std::string item, std::string path, PlanAction action = PlanAction::create()) {
  PlanEntry e;
  e.item = make_entry_item(item, item, {}, platform::fs::path_from_utf8("staged"));
  e.stored_path = std::move(path);
  e.action = std::move(action);
  return e;
}

// The Claude group expects settings.json only; every other group expects everything.
bool allowed(std::string_view group, std::string_view path) { return group != "claude" || path == "settings.json"; }

TEST(Routing, RulesInOrderWithOneWarningPerRefusedItem) {
  RestorePlan plan;
  // Only claude is redirected, so the group check applies to its three files and not to
  // configs/git.
  plan.redirected = {"configs/claude"};
  plan.entries = {
      make("repos/app", "a"),
      make("repos-files/app", "b"),
      make("repos/app", "c", PlanAction::not_restored("item skipped: name not valid on Windows")),
      make("configs/extensions", "vscode.txt"),
      make("configs/claude", "settings.json"),
      make("configs/claude", "stray.txt"),
      make("configs/claude", "other.txt"),
      make("configs/git", ".gitconfig"),
      make("history/claude", "p/1.jsonl"),
      make("docs", "x"),
  };
  plan.warnings = {"earlier"};
  // Each run works on its own copy, since routing changes actions and warnings in place.
  auto on = plan;
  route_items(on, {}, allowed);
  std::vector<std::string> reasons;
  for (const auto& e : on.entries) reasons.push_back(e.action.is(ActionKind::NotRestored) ? e.action.reason : "-");
  // The third entry keeps its earlier reason because repositories are on. Of the claude files only
  // settings.json passes the group check.
  EXPECT_EQ(reasons, (std::vector<std::string>{"handled by the repository restore", "handled by the repository restore",
                                               "item skipped: name not valid on Windows",
                                               "handled by the extension installer", "-",
                                               "not an expected claude config file",
                                               "not an expected claude config file", "-", "-", "-"}));
  EXPECT_FALSE(on.entries[0].staged());
  EXPECT_TRUE(on.entries[4].staged());
  // Two refused files of one item give a single warning, added after the one already there.
  EXPECT_EQ(on.warnings, (std::vector<std::string>{
                             "earlier", "configs/claude: files that are not an expected claude config file were skipped."}));

  auto off = plan;
  route_items(off, {.configs = false, .history = false}, allowed);
  EXPECT_EQ(off.entries[3].action.reason, "handled by the extension installer");
  // settings.json is expected by its group, so it falls through to the --no-configs rule; a stray
  // file would still be refused by the group check first.
  EXPECT_EQ(off.entries[4].action.reason, "not restored: --no-configs");
  EXPECT_EQ(off.entries[7].action.reason, "not restored: --no-configs");
  EXPECT_EQ(off.entries[8].action.reason, "not restored: --no-history");
  EXPECT_TRUE(off.entries[9].action.is(ActionKind::Create));
}

TEST(Routing, NoReposLeavesOutEveryRepositoryEntryAndNothingElse) {
  RestorePlan plan;
  plan.entries = {
      make("repos/app", "a"),
      make("repos-files/app", "b"),
      make("repos/app", "c", PlanAction::not_restored("item skipped: name not valid on Windows")),
      make("reposx", "d"),
      make("configs/extensions", "vscode.txt"),
      make("docs", "x", PlanAction::not_restored("earlier reason")),
  };
  // Only repos is switched off; the other kinds keep their default of true.
  route_items(plan, {.repos = false}, allowed);
  std::vector<std::string> reasons;
  for (const auto& e : plan.entries) reasons.push_back(e.action.is(ActionKind::NotRestored) ? e.action.reason : "-");
  // --no-repos overwrites even the earlier reason of the third entry, while the docs entry keeps
  // its own. "reposx" merely begins with the same letters and is left alone.
  EXPECT_EQ(reasons, (std::vector<std::string>{"not restored: --no-repos", "not restored: --no-repos",
                                               "not restored: --no-repos", "-", "handled by the extension installer",
                                               "earlier reason"}));
  EXPECT_FALSE(plan.entries[0].staged());
  EXPECT_FALSE(plan.entries[2].staged());
  EXPECT_TRUE(plan.entries[3].staged());
}

TEST(Routing, AConfigItemUnderTheTargetIsNeverCheckedAgainstItsGroup) {
  RestorePlan plan;
  // The group would refuse stray.txt, but the item is not in plan.redirected, so the group is not
  // asked and no warning arises.
  plan.entries = {make("configs/claude", "stray.txt")};
  route_items(plan, {}, allowed);
  EXPECT_TRUE(plan.entries[0].action.is(ActionKind::Create));
  EXPECT_TRUE(plan.warnings.empty());
}

}  // namespace
}  // namespace carrivo::restore::plan
