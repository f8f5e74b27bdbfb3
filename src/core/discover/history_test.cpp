/*
 * Checks discover_history and history_folder against home folders built in a temp tree. The tests
 * lay out files, folders or links below home, scan, and look at the sources that come back.
 * Together they fix when a folder counts as holding something, what is counted in it, and that a
 * cancelled scan gives an empty list.
 */
#include "core/discover/history.hpp"

#include <gtest/gtest.h>

#include "core/cancel/cancel.hpp"
#include "core/discover/test_support.hpp"
#include "support/skip.hpp"

namespace carrivo::discover {
namespace {

class HistoryTest : public testing::DiscoverTest {};

TEST_F(HistoryTest, EachFolderThatHoldsAnythingIsOneSecretItemTakenWhole) {
  // Nested empty folders hold nothing, and a file beside projects is not history.
  tree_.dir("home/.claude/projects/empty/deeper");
  tree_.file("home/.claude/settings.json", "{}");
  EXPECT_TRUE(discover_history(pack::default_scan_options()).empty());

  tree_.file("home/.codex/sessions/2026/api-token.jsonl", "t");
  tree_.file("home/.codex/sessions/node_modules/x", "nn");
  const auto found = discover_history(pack::default_scan_options());
  ASSERT_EQ(found.size(), 1u);
  const HistorySource& codex = found[0];
  EXPECT_EQ(codex.id, "codex");
  EXPECT_EQ(codex.label, "Codex conversation history");
  EXPECT_EQ(codex.item.name, "history/codex");
  EXPECT_EQ(codex.item.kind, "history");
  EXPECT_TRUE(codex.item.secret);
  // No credential filter and no skipped folder names here.
  EXPECT_EQ(codex.files, 2u);
  // One byte of "t" plus two of "nn".
  EXPECT_EQ(codex.bytes, 3u);
  EXPECT_EQ(history_folder("claude"), tree_.path("home/.claude/projects"));
  EXPECT_EQ(history_folder("zed"), std::nullopt);
}

TEST_F(HistoryTest, ACancelledScanLeavesTheSourceOutWithoutAnError) {
  tree_.file("home/.claude/projects/p/a.jsonl", "x");
  pack::ScanOptions options = pack::default_scan_options();
  auto flag = make_cancel_flag();
  options.cancel = flag;
  EXPECT_EQ(discover_history(options).size(), 1u);
  // The options hold this same flag, so raising it cancels the second scan.
  flag->store(true);
  EXPECT_TRUE(discover_history(options).empty());
}

TEST_F(HistoryTest, AFolderWithOnlyALinkCountsAndALinkedFolderDoesNot) {
  CARRIVO_SKIP_UNDER_WINE("wine creates no symbolic links");
  tree_.dir("home/.codex/sessions");
  tree_.link("home/.codex/sessions/latest", "/elsewhere");
  tree_.file("elsewhere/projects/p.jsonl", "x");
  tree_.dir("home/.claude");
  // The target does hold a file, so only being a link keeps this source out.
  tree_.link("home/.claude/projects", tree_.text("elsewhere/projects"), true);
  const auto found = discover_history(pack::default_scan_options());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, "codex");
  // The link makes the folder count but is not itself counted as a file.
  EXPECT_EQ(found[0].files, 0u);
}

}  // namespace
}  // namespace carrivo::discover
