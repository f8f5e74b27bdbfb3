/*
 * Builds small temporary trees, runs the sweep of temp files or of the pending folder on them, and
 * checks by name which entries are gone. In three of the four tests ages are set as modification
 * times relative to one fixed clock value, which is also handed to the sweep, so the results do
 * not depend on when they run. The last test checks links and moves that clock ahead instead.
 */
#include "core/backup/sweeps.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/time/time.hpp"
#include "platform/env.hpp"
#include "support/skip.hpp"
#include "support/temp_tree.hpp"

namespace carrivo::backup {
namespace {

namespace fs = platform::fs;
constexpr std::int64_t kNow = 1800000000;

// Dates the entry `age` seconds before kNow; a negative age puts it in the future. A failed
// ASSERT_TRUE leaves only this helper, and the calling test goes on.
void aged(const testing::TempTree& t, std::string_view rel, std::int64_t age) {
  ASSERT_TRUE(fs::set_mtime(t.path(rel), kNow - age)) << rel;
}

TEST(BackupSweeps, TempFilesGoOnlyWhenOlderThanAnHour) {
  testing::TempTree t("sweep");
  t.file("carrivo-a.tmp");
  aged(t, "carrivo-a.tmp", 3600);  // exactly an hour: stays
  t.file("carrivo-b.tmp");
  aged(t, "carrivo-b.tmp", 3601);
  t.file("carrivo-c.tmp");
  aged(t, "carrivo-c.tmp", -100);  // in the future
  t.file("carrivo-d.tmpx");
  aged(t, "carrivo-d.tmpx", 90000);
  t.file("other.tmp");
  aged(t, "other.tmp", 90000);
  // Its name and age would both fit, but it is a folder, and this sweep must take files only.
  t.dir("carrivo-e.tmp");
  aged(t, "carrivo-e.tmp", 90000);
  sweep_temp_files(t.root(), kNow);
  EXPECT_TRUE(fs::is_missing(t.path("carrivo-b.tmp")));
  for (const char* kept : {"carrivo-a.tmp", "carrivo-c.tmp", "carrivo-d.tmpx", "other.tmp", "carrivo-e.tmp"}) {
    EXPECT_FALSE(fs::is_missing(t.path(kept))) << kept;
  }
}

TEST(BackupSweeps, PendingFilesByAgeLockAndResumeRecord) {
  testing::TempTree t("pending");
  state::State st;
  const auto lock = [&](std::string_view name, std::int64_t age) {
    // A process that runs on every system: this one.
    t.file(name, fmt::format("pid {} time 2026-01-01T00:00:00Z\n", platform::current_pid()));
    aged(t, name, age);
  };
  const auto blob = [&](std::string_view name, std::int64_t age) {
    t.file(name, "blob");
    aged(t, name, age);
  };
  lock("fresh.lock", 7199);
  // 7200 s is already stale, one second less is not. The lock names a running process and still
  // goes, so a live pid does not protect it.
  lock("stale.lock", 7200);
  // Unlike a temp file or capture folder dated ahead of the clock, such a lock is expected to go.
  lock("future.lock", -5);
  t.file("refresh.lock.tmp");
  aged(t, "refresh.lock.tmp", 90000);
  blob("recorded.blob", 90000);  // a resume record points at it
  state::ResumeRecord record;
  record.backup_id = "recorded";
  record.blob_path = t.path("recorded.blob");
  st.resume.push_back(record);
  blob("held.blob", 90000);  // its lock is fresh
  lock("held.lock", 10);
  blob("day.blob", 86400);   // exactly a day: stays
  blob("orphan.blob", 90000);  // 25 hours, no record, no fresh lock
  // Its lock, at 8000 s, is past the 7200 s limit and shields nothing: one sweep takes both.
  blob("staleheld.blob", 90000);
  lock("staleheld.lock", 8000);
  t.dir("extensions-1/x");
  // Aged only once the subfolder exists, since adding an entry renews a folder's mtime.
  aged(t, "extensions-1", 86401);
  t.dir("extensions-2");
  aged(t, "extensions-2", 3600);
  t.file("extensions-3");
  aged(t, "extensions-3", 90000);

  sweep_pending_folder(t.root(), st, kNow);
  for (const char* gone : {"stale.lock", "future.lock", "orphan.blob", "staleheld.blob", "staleheld.lock",
                           "extensions-1"}) {
    EXPECT_TRUE(fs::is_missing(t.path(gone))) << gone;
  }
  for (const char* kept : {"fresh.lock", "refresh.lock.tmp", "recorded.blob", "held.blob", "held.lock", "day.blob",
                           "extensions-2", "extensions-3"}) {
    EXPECT_FALSE(fs::is_missing(t.path(kept))) << kept;
  }
}

TEST(BackupSweeps, RepositoryCapturesGoAfterADay) {
  testing::TempTree t("captures");
  struct Case {
    const char* name;
    std::int64_t age;
    bool kept;
  } cases[] = {
      {"repos-123", 2 * 86400, false}, {"repos-124", 3600, true},
      {"repos-125", 86400 + 60, false}, {"other-1", 2 * 86400, true},
      {"repos-future", -3600, true},
  };
  for (const auto& c : cases) {
    t.dir(std::string(c.name) + "/0");
    aged(t, c.name, c.age);
  }
  // Prefix and age fit, but a plain file is not a capture folder and must stay.
  t.file("repos-x", "a file");
  aged(t, "repos-x", 2 * 86400);
  sweep_pending_folder(t.root(), {}, kNow);
  for (const auto& c : cases) EXPECT_EQ(!fs::is_missing(t.path(c.name)), c.kept) << c.name;
  EXPECT_FALSE(fs::is_missing(t.path("repos-x")));
}

TEST(BackupSweeps, LinksAreNeverFollowedOrDeletedAsFiles) {
  CARRIVO_SKIP_UNDER_WINE("symbolic-link creation reports success and creates nothing");
  testing::TempTree t("links");
  t.file("target/keep.txt");
  t.link("carrivo-l.tmp", t.text("target/keep.txt"));
  t.link("extensions-9", t.text("target"), true);
  t.link("repos-9", t.text("target"), true);
  t.link("orphan.blob", t.text("target/keep.txt"));
  // The links keep their creation time, so the clock is moved 100000000 s, over three years, past
  // kNow to make them old enough for either sweep.
  sweep_temp_files(t.root(), kNow + 100000000);
  sweep_pending_folder(t.root(), {}, kNow + 100000000);
  for (const char* kept : {"carrivo-l.tmp", "extensions-9", "repos-9", "orphan.blob", "target/keep.txt"}) {
    EXPECT_FALSE(fs::is_missing(t.path(kept))) << kept;
  }
}

}  // namespace
}  // namespace carrivo::backup
