/*
 * Runs the staging folder functions against real temporary trees and checks what is left on disk.
 * The base tests cover creation, tightening and refusal, and the sweep tests set last-write times
 * by hand to give folders an age. Mode bits are compared on POSIX systems only, and the link
 * checks run only where a link could be made.
 */
#include "core/restore/stage/staging_folder.hpp"

#include <gtest/gtest.h>

#include "platform/clock.hpp"
#include "support/temp_tree.hpp"

namespace fs = carrivo::platform::fs;
using namespace carrivo::restore::stage;

namespace {

// Guards the checks of mode bits.
constexpr bool kPosix = fs::Path::preferred_separator == '/';

}  // namespace

TEST(StagingBase, CreatedOwnerOnlyAndTightenedWhenItExists) {
  carrivo::testing::TempTree t("staging");
  const fs::Path base = t.root() / "deeper" / "carrivo-staging";
  ASSERT_TRUE(create_staging_base(base));
  auto info = fs::symlink_status(base);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, fs::EntryType::Folder);
  if (kPosix) {
    EXPECT_EQ(info->mode & 0777, 0700u);
  }

  if (kPosix) {
    // Opens the folder to others, so that the second call finds an existing base and has to take
    // that access away again.
    ASSERT_TRUE(fs::set_mode(base, 0755));
    ASSERT_TRUE(create_staging_base(base));
    EXPECT_EQ(fs::symlink_status(base)->mode & 0777, 0700u);
  }
}

TEST(StagingBase, RefusesALinkOrAFileInItsPlace) {
  carrivo::testing::TempTree t("staging");
  ASSERT_TRUE(fs::create_dir(t.root() / "elsewhere"));
  const fs::Path link = t.root() / "carrivo-staging";
  // Making a link may fail, for example on Windows without the privilege for it; the test then
  // goes on to the plain file.
  if (fs::create_symlink((t.root() / "elsewhere").string(), link, true) && !fs::is_missing(link)) {
    auto r = create_staging_base(link);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("symbolic link"), std::string::npos) << r.error().message;
    ASSERT_TRUE(fs::remove_file(link));
  }
  ASSERT_TRUE(fs::write_file(link, "x"));
  auto r = create_staging_base(link);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("not a folder"), std::string::npos) << r.error().message;
}

TEST(StagingBase, RunFoldersAreOwnerOnlyWithRandomNames) {
  carrivo::testing::TempTree t("staging");
  auto a = create_run_staging_folder(t.root());
  auto b = create_run_staging_folder(t.root());
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  const std::string name = a->filename().string();
  // 12 characters of prefix and 16 hex digits, the 64-bit random number padded with zeros.
  ASSERT_EQ(name.size(), 12u + 16u);
  EXPECT_TRUE(name.starts_with(".cv-staging-"));
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 12), std::string::npos) << name;
  if (kPosix) {
    EXPECT_EQ(fs::symlink_status(*a)->mode & 0777, 0700u);
  }
  // The function does not make a missing base; this also fails at once, since the name is not the
  // problem.
  auto missing_parent = create_run_staging_folder(t.root() / "no-such-folder");
  EXPECT_FALSE(missing_parent);
}

TEST(StagingSweep, RemovesOnlyOldStagingFoldersOfEarlierRuns) {
  carrivo::testing::TempTree t("staging");
  const std::int64_t now = carrivo::platform::now_unix_seconds();
  // Makes a filled folder `age` seconds old. The time is set last, because creating "inner"
  // updates the folder's own last-write time.
  auto folder = [&](std::string name, std::int64_t age) {
    const fs::Path p = t.root() / name;
    EXPECT_TRUE(fs::create_dirs(p / "inner"));
    EXPECT_TRUE(fs::write_file(p / "inner" / "f", "data"));
    EXPECT_TRUE(fs::set_mtime(p, now - age));
    return p;
  };
  // Five seconds over a day. The next folder shows that the prefix alone is enough of a name, with
  // no digits after it.
  const fs::Path old_enough = folder(".cv-staging-00000000000000aa", 86400 + 5);
  const fs::Path bare_prefix = folder(".cv-staging-", 90000);
  const fs::Path young = folder(".cv-staging-00000000000000bb", 86000);
  // A negative age puts the last write an hour ahead of now.
  const fs::Path future = folder(".cv-staging-00000000000000cc", -3600);
  const fs::Path prefix_inside = folder("x.cv-staging-00000000000000dd", 90000);
  // One character short of the prefix, which ends in '-'.
  const fs::Path too_short = folder(".cv-staging", 90000);
  const fs::Path plain_file = t.root() / ".cv-staging-00000000000000ee";
  ASSERT_TRUE(fs::write_file(plain_file, "not a folder"));
  ASSERT_TRUE(fs::set_mtime(plain_file, now - 90000));
  // Old enough to be swept but without the prefix; only following the link below could cost it its
  // contents.
  const fs::Path target = folder("target", 90000);
  const fs::Path link = t.root() / ".cv-staging-00000000000000ff";
  const bool have_link = fs::create_symlink(target.string(), link, true).has_value() && !fs::is_missing(link);
  // The outcome is ignored, as the link has to survive whatever its time is.
  if (have_link) (void)fs::set_mtime(link, now - 90000);

  // Counts just `old_enough` and `bare_prefix`.
  EXPECT_EQ(remove_stale_staging(t.root(), 86400), 2u);
  EXPECT_TRUE(fs::is_missing(old_enough));
  EXPECT_TRUE(fs::is_missing(bare_prefix));
  for (const fs::Path& kept : {young, future, prefix_inside, too_short, plain_file, target})
    EXPECT_FALSE(fs::is_missing(kept)) << kept;
  if (have_link) {
    EXPECT_FALSE(fs::is_missing(link));
    EXPECT_FALSE(fs::is_missing(target / "inner" / "f"));
  }
  EXPECT_EQ(remove_stale_staging(t.root() / "missing", 86400), 0u);
}

TEST(StagingSweep, AgeBoundaryIsInclusive) {
  carrivo::testing::TempTree t("staging");
  const std::int64_t now = carrivo::platform::now_unix_seconds();
  const fs::Path p = t.root() / ".cv-staging-0000000000000001";
  ASSERT_TRUE(fs::create_dir(p));
  // A day minus a minute: kept. The clock may tick during the test, so the margins are a minute.
  ASSERT_TRUE(fs::set_mtime(p, now - 86400 + 60));
  EXPECT_EQ(remove_stale_staging(t.root(), 86400), 0u);
  // Exactly a day old when set; a tick of the clock only makes it older, so the result holds.
  ASSERT_TRUE(fs::set_mtime(p, now - 86400));
  EXPECT_EQ(remove_stale_staging(t.root(), 86400), 1u);
}
