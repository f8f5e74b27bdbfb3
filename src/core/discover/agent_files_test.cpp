/*
 * Checks the walk on real temporary trees and the label functions on plain strings. The tree cases
 * cover order, depth, skipped folders, both caps and links, and compare the notes as well where
 * something is left out or cut short. The summary and matching cases need no disk, because those
 * functions work from path text alone.
 */
#include "core/discover/agent_files.hpp"

#include <gtest/gtest.h>

#include "support/skip.hpp"
#include "support/temp_tree.hpp"

namespace carrivo::discover {
namespace {

using Strings = std::vector<std::string>;

TEST(FindAgentFiles, SortedPathsAndTheSummary) {
  carrivo::testing::TempTree t("agents");
  t.file("sub/AGENTS.md", "a");
  // Only the part of ".cursor" below "rules" belongs to a pattern, so other.md is passed over. The
  // sizes counted are 1 + 2 + 3 = 6.
  t.file(".cursor/rules/a.mdc", "bb");
  t.file(".cursor/other.md", "x");
  t.file("CLAUDE.md", "ccc");
  const AgentFiles found = find_agent_files(t.root());
  EXPECT_EQ(found.root, t.root());
  EXPECT_EQ(found.files, (Strings{".cursor/rules/a.mdc", "CLAUDE.md", "sub/AGENTS.md"}));
  EXPECT_EQ(found.bytes, 6u);
  EXPECT_TRUE(found.notes.empty());
  EXPECT_EQ(agent_files_summary(found), "agent files: 3 (.cursor/rules/, CLAUDE.md, sub/AGENTS.md)");
}

TEST(FindAgentFiles, DepthSkippedFoldersAndFoldersBelowAMatch) {
  carrivo::testing::TempTree t("agents");
  t.file("claude.md");                       // letter case aside
  t.file("a/b/c/CLAUDE.md");                 // three levels down
  t.file("a/b/c/d/CLAUDE.md");               // four: too deep
  t.file("a/b/c/.claude/settings.json");     // a pattern head is entered at any level reached
  t.file(".claude/settings.json");
  t.file(".claude/agents/x.md");             // below a matched folder: not entered
  t.file(".claude/.credentials.json", "s");  // left out with a note
  t.file("node_modules/pkg/CLAUDE.md");
  t.file(".git/CLAUDE.md");
  t.file(".github/copilot-instructions.md");
  t.file(".github/workflows/ci.yml");
  const AgentFiles found = find_agent_files(t.root());
  // A result keeps the spelling found on disk, so "claude.md" stays in lower case and sorts last.
  EXPECT_EQ(found.files, (Strings{".claude/settings.json", ".github/copilot-instructions.md",
                                  "a/b/c/.claude/settings.json", "a/b/c/CLAUDE.md", "claude.md"}));
  // Folders that are skipped or too deep leave no note; only the credentials file does.
  EXPECT_EQ(found.notes, Strings{"credentials file not backed up: .credentials.json"});
}

TEST(FindAgentFiles, StopsAtTheFileCap) {
  carrivo::testing::TempTree t("agents");
  // The loop includes the cap itself and so makes one file too many, f00000 to f05000. Five digits
  // make the order by bytes the same as the order by number.
  for (std::size_t i = 0; i <= kAgentFileCap; ++i) t.file(fmt::format(".claude/f{:05}.md", i));
  const AgentFiles found = find_agent_files(t.root());
  EXPECT_EQ(found.files.size(), kAgentFileCap);
  EXPECT_EQ(found.files.back(), ".claude/f04999.md");
  EXPECT_EQ(found.notes, Strings{"agent files capped at 5000 files"});
}

TEST(FindAgentFiles, StopsAtTheByteCapButNotAtItsExactTotal) {
  carrivo::testing::TempTree t("agents");
  t.file(".claude/a.md");
  // One byte short of the cap: b.md fills it exactly and is kept, c.md goes over and ends the
  // walk.
  std::filesystem::resize_file(t.path(".claude/a.md"), kAgentByteCap - 1);
  t.file(".claude/b.md", "x");
  t.file(".claude/c.md", "y");
  const AgentFiles found = find_agent_files(t.root());
  EXPECT_EQ(found.files, (Strings{".claude/a.md", ".claude/b.md"}));
  EXPECT_EQ(found.bytes, kAgentByteCap);
  EXPECT_EQ(found.notes, Strings{"agent files capped at 50 MiB"});
}

TEST(FindAgentFiles, LinksAreNotFollowedAndAMissingRootGivesNothing) {
  carrivo::testing::TempTree t("agents");
  // Stands before the skip because it needs no links.
  EXPECT_TRUE(find_agent_files(t.path("missing")).files.empty());
  CARRIVO_SKIP_UNDER_WINE("wine creates no symbolic links");
  t.file("real/CLAUDE.md");
  // One link to a file and one to a folder, both with names or targets that would match if
  // followed. The single result shows that neither was.
  t.link("CLAUDE.md", t.text("real/CLAUDE.md"));
  t.link("lnk", t.text("real"), true);
  EXPECT_EQ(find_agent_files(t.root()).files, Strings{"real/CLAUDE.md"});
}

TEST(AgentFilesSummary, FirstFourLabelsThenAnEllipsis) {
  AgentFiles four;
  // Five files but four labels, as the two below ".claude" share one, so there is no ellipsis yet.
  four.files = {".claude/a", ".claude/b", "AGENTS.md", "CLAUDE.md", "x/GEMINI.md"};
  EXPECT_EQ(agent_files_summary(four), "agent files: 5 (.claude/, AGENTS.md, CLAUDE.md, x/GEMINI.md)");
  AgentFiles six = four;
  // Now there are six labels: four are shown, while the number in front still counts all seven
  // files.
  six.files.push_back(".cursorrules");
  six.files.push_back(".windsurfrules");
  EXPECT_EQ(agent_files_summary(six), "agent files: 7 (.claude/, AGENTS.md, CLAUDE.md, x/GEMINI.md ...)");
  EXPECT_EQ(agent_files_summary(AgentFiles{}), "agent files: none");
}

TEST(MatchAgentPath, LabelsWithTheFoldersInFront) {
  // Up to three folders may stand in front of a pattern, and the label takes the table's spelling:
  // "agents.MD" gives "AGENTS.md". An empty part, from a double or trailing slash, rules the path
  // out.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"CLAUDE.md", "CLAUDE.md"},
      {"agents.MD", "AGENTS.md"},
      {"a/b/.claude/x", "a/b/.claude/"},
      {"a/b/c/CLAUDE.md", "a/b/c/CLAUDE.md"},
      {"a/b/c/d/CLAUDE.md", std::nullopt},
      {"node_modules/CLAUDE.md", std::nullopt},
      {".claude/token.json", std::nullopt},
      {"a//CLAUDE.md", std::nullopt},
      {".claude/", std::nullopt},
      {".cursor/rules/r.mdc", ".cursor/rules/"},
      {"README.md", std::nullopt},
  };
  for (const auto& [path, label] : cases) EXPECT_EQ(match_agent_path(path), label) << path;
  EXPECT_EQ(match_agent_pattern(".claude/x"), ".claude/");
  EXPECT_EQ(match_agent_pattern(".claude"), std::nullopt);
  EXPECT_TRUE(is_skipped_dir_name("Node_Modules"));
  EXPECT_FALSE(is_skipped_dir_name("out"));
}

}  // namespace
}  // namespace carrivo::discover
