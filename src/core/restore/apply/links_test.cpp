/*
 * Checks the textual target rules, then real link creation in a temporary tree, and lastly how I/O
 * errors become entry failures. The link test reuses one entry: it first creates a link, then
 * copies the entry for the refused targets, and finally creates the same link again to provoke a
 * system error.
 */
#include "core/restore/apply/links.hpp"

#include <gtest/gtest.h>

#include "core/restore/apply/apply_report.hpp"
#include "support/skip.hpp"
#include "support/temp_tree.hpp"

namespace carrivo::restore::apply {
namespace {

namespace fs = platform::fs;

TEST(Links, SafeTargets) {
  // The last case passes an explicit length of 3, because a plain literal would end at the
  // embedded null and be accepted as "a".
  const std::pair<std::string_view, bool> cases[] = {
      {"./a", true},        {"a/./b", true},     {"sub/dir", true},  {"ab:c/d", true},    {"../secret", false},
      {"a/../../b", false}, {"a\\..\\b", false}, {"C:\\x", false},   {"c:x", false},     {"\\\\server\\s", false},
      {"/etc/passwd", false}, {"", false},        {"..", false},     {std::string_view("a\0b", 3), false}};
  for (const auto& [target, safe] : cases) EXPECT_EQ(is_safe_link_target(target), safe) << target;
}

TEST(Links, CreatedWithTheStoredTextOrRefused) {
  CARRIVO_SKIP_UNDER_WINE("wine creates no symbolic links");
  carrivo::testing::TempTree t;
  t.dir("sub/dir");
  plan::PlanEntry e;
  e.destination = t.path("to-dir");
  e.link_target = "sub/dir";
  ASSERT_TRUE(create_link(e));
  // The text read back shows that only the separators changed and the target stayed relative.
  EXPECT_EQ(*fs::read_link(e.destination), test::kWindows ? "sub\\dir" : "sub/dir");
  // The status call goes through the link, so a Folder result means the target was found from the
  // link's own folder.
  EXPECT_EQ(fs::status(e.destination)->type, fs::EntryType::Folder);

  plan::PlanEntry unsafe = e;
  unsafe.destination = t.path("bad");
  unsafe.link_target = "../outside";
  EXPECT_EQ(create_link(unsafe).error().report_message(), "unsafe link target; not created");
  unsafe.link_target.reset();
  EXPECT_EQ(create_link(unsafe).error().report_message(), "link without target");
  // Both refusals must come before anything is made at the destination.
  EXPECT_TRUE(fs::is_missing(t.path("bad")));

  // The system refusing the link (here: something is already there) carries the hint.
  auto taken = create_link(e);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().privilege_hint);
  EXPECT_TRUE(taken.error().report_message().ends_with(" (needs Developer Mode or administrator on Windows)"));
}

TEST(EntryFailures, PathErrorAndDiskFull) {
  const auto full = platform::IoError::of_kind(platform::IoKind::StorageFull, "E");
  const auto denied = platform::IoError::of_kind(platform::IoKind::PermissionDenied, "D");
  EXPECT_TRUE(is_disk_full(full));
  EXPECT_FALSE(is_disk_full(denied));
  // Raw system error numbers differ by platform, so the expected one is chosen at run time.
  EXPECT_TRUE(is_disk_full(platform::os_error(test::kWindows ? 112 : 28)));
  if (test::kWindows) {
    EXPECT_TRUE(is_disk_full(platform::os_error(1295)));
  }
  const EntryFailure f = path_error("copy failed", full);
  EXPECT_EQ(f.message, "copy failed: E");
  EXPECT_TRUE(f.disk_full);
  EXPECT_FALSE(f.cancelled);
  // The flag follows the kind of error, not the message prefix, which is the same in both calls.
  EXPECT_FALSE(path_error("copy failed", denied).disk_full);
}

}  // namespace
}  // namespace carrivo::restore::apply
