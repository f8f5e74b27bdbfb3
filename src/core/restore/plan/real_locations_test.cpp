#include "core/restore/plan/real_locations.hpp"

#include <gtest/gtest.h>

namespace carrivo::restore::plan {
namespace {

namespace fs = platform::fs;

manifest::Manifest with_items(std::initializer_list<std::string> names) {
  manifest::Manifest m;
  for (const auto& n : names) {
    manifest::Item it;
    it.id = "i" + std::to_string(m.items.size());
    it.name = n;
    m.items.push_back(it);
  }
  return m;
}

const fs::Path kHome = fs::path_from_utf8("/home/u");

ConfigBaseLookup groups_with_ssh_unknown() {
  return [](std::string_view id) -> std::optional<fs::Path> {
    if (id == "ssh") return std::nullopt;
    return kHome / fs::path_from_utf8(std::string(id));
  };
}

TEST(RealLocations, ItemsGoToTheirRealFoldersOrStayWithAWarning) {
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
  EXPECT_EQ(homeless.warnings[1],
            "history/claude: its location cannot be determined on this PC, restored under the target folder instead");
}

}  // namespace
}  // namespace carrivo::restore::plan
