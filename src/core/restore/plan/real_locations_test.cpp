/*
 * Checks the mapping of item names to real folders and the marking of entries that land on guarded
 * places. The lookups are lambdas over a made-up home folder, so the expected results do not
 * depend on the groups set up on the machine that runs the tests. The marking test first builds
 * its places with guarded_places, because the expected marks are positions in that list.
 */
#include "core/restore/plan/real_locations.hpp"

#include <gtest/gtest.h>

namespace carrivo::restore::plan {
namespace {

namespace fs = platform::fs;

manifest::Manifest with_items(std::initializer_list<std::string> names) {
  manifest::Manifest m;
  for (const auto& n : names) {
    manifest::Item it;
    // The id comes from the count before the item is added, so the first item is "i0".
    it.id = "i" + std::to_string(m.items.size());
    it.name = n;
    m.items.push_back(it);
  }
  return m;
}

const fs::Path kHome = fs::path_from_utf8("/home/u");

// Every group but ssh resolves to a folder named after its id, such as /home/u/git, which makes
// ssh the one known group that cannot be placed.
ConfigBaseLookup groups_with_ssh_unknown() {
  return [](std::string_view id) -> std::optional<fs::Path> {
    if (id == "ssh") return std::nullopt;
    return kHome / fs::path_from_utf8(std::string(id));
  };
}

TEST(RealLocations, ItemsGoToTheirRealFoldersOrStayWithAWarning) {
  // "configs/Git" shows that group ids are matched with regard to case, and "configs/" that an
  // empty id is still a group. "docs" and plain "configs" are neither group nor history, so they
  // yield no location and no warning.
  const auto m = with_items({"configs/git", "configs/ssh", "configs/Git", "configs/", "configs/extensions",
                             "history/claude", "history/codex", "history/gemini", "docs", "configs"});
  const auto r = resolve_real_locations(m, true, true, groups_with_ssh_unknown(), kHome);
  const std::map<std::string, fs::Path> expected{{"configs/git", kHome / "git"},
                                                 {"history/claude", kHome / ".claude" / "projects"},
                                                 {"history/codex", kHome / ".codex" / "sessions"}};
  EXPECT_EQ(r.locations, expected);
  EXPECT_EQ(r.warnings,
            (std::vector<std::string>{
                "configs/ssh: its location cannot be determined on this PC, restored under the target folder instead",
                "configs/Git: unknown config, restored under the target folder instead",
                "configs/: unknown config, restored under the target folder instead",
                "history/gemini: unknown history, restored under the target folder instead"}));
}

TEST(RealLocations, OptionsTurnGroupsOffAndAMissingHomeKeepsHistoryUnderTheTarget) {
  const auto m = with_items({"configs/git", "configs/nope", "history/claude", "history/nope"});
  // A switched-off kind is skipped before its name is judged, so "configs/nope" gives no warning
  // here.
  const auto no_configs = resolve_real_locations(m, false, true, groups_with_ssh_unknown(), kHome);
  EXPECT_EQ(no_configs.locations.size(), 1u);
  EXPECT_EQ(no_configs.warnings,
            (std::vector<std::string>{"history/nope: unknown history, restored under the target folder instead"}));
  const auto no_history = resolve_real_locations(m, true, false, groups_with_ssh_unknown(), kHome);
  EXPECT_EQ(no_history.locations.size(), 1u);
  EXPECT_EQ(no_history.warnings,
            (std::vector<std::string>{"configs/nope: unknown config, restored under the target folder instead"}));
  const auto homeless = resolve_real_locations(m, true, true, groups_with_ssh_unknown(), std::nullopt);
  EXPECT_FALSE(homeless.locations.contains("history/claude"));
  // Warnings follow manifest order: index 0 belongs to "configs/nope", index 1 to the history
  // without a home.
  EXPECT_EQ(homeless.warnings[1],
            "history/claude: its location cannot be determined on this PC, restored under the target folder instead");
}

}  // namespace
}  // namespace carrivo::restore::plan

namespace carrivo::restore::plan {
namespace {

PlanEntry entry_at(const std::string& id, const std::string& item, const fs::Path& destination) {
  PlanEntry e;
  e.item = make_entry_item(id, item);
  e.destination = destination;
  return e;
}

// A folder item restored into the home folder lands on what the groups keep there: the whole SSH
// folder, the home folder's own git and shell files, nothing else of it.
TEST(RealLocations, FolderItemsThatLandOnTheGroupsPlacesAreMarked) {
  const ConfigBaseLookup bases = [](std::string_view id) -> std::optional<fs::Path> {
    if (id == "git" || id == "shell") return kHome;
    if (id == "ssh") return kHome / ".ssh";
    return std::nullopt;
  };
  const ConfigPatternsLookup patterns = [](std::string_view id) -> std::optional<std::vector<std::string>> {
    if (id == "git") return std::vector<std::string>{".gitconfig", ".config/git/config"};
    if (id == "shell") return std::vector<std::string>{".bashrc", "Documents/PowerShell/profile.ps1"};
    return std::nullopt;
  };
  const auto places = guarded_places(bases, patterns);
  // One place for ssh, then two files for git and two for shell. Claude, codex, vscode and zed
  // have no base here and add nothing.
  ASSERT_EQ(places.size(), 5u);
  EXPECT_EQ(places[0].path, kHome / ".ssh");
  EXPECT_EQ(places[2].path, kHome / ".config" / "git" / "config");

  RestorePlan plan;
  plan.target = kHome;
  plan.redirected.insert("configs/ssh");
  // ".SSH" differs from the place only in case and must still match as a whole item.
  plan.entries = {entry_at("i0", ".SSH", kHome / ".SSH" / "rc"),
                  entry_at("i1", "Documents", kHome / "Documents" / "PowerShell" / "profile.ps1"),
                  entry_at("i1", "Documents", kHome / "Documents" / "notes.txt"),
                  entry_at("i2", ".config", kHome / ".config" / "git" / "config"),
                  entry_at("i2", ".config", kHome / ".config" / "other"),
                  entry_at("i3", "work", kHome / "work" / ".bashrc"),
                  entry_at("i4", "configs/ssh", kHome / ".ssh" / "config")};
  mark_real_places(plan, places);
  std::vector<int> marks;
  for (const auto& e : plan.entries) marks.push_back(e.real_place);
  // Marks are list positions plus one: the PowerShell profile is place 5 and the git config place
  // 3. The .bashrc below "work" stays 0 because only the one directly in the home folder is a
  // place.
  EXPECT_EQ(marks, (std::vector<int>{1, 5, 0, 3, 0, 0, 0}));
  EXPECT_EQ(plan.real_places.at(0).group, "ssh");
  EXPECT_EQ(plan.real_place_of(plan.entries[2]), nullptr);
  // The redirected item counts as being at its real location although its mark is 0.
  EXPECT_TRUE(plan.at_real_location(plan.entries[6]));
  EXPECT_FALSE(plan.at_real_location(plan.entries[5]));
}

}  // namespace
}  // namespace carrivo::restore::plan
