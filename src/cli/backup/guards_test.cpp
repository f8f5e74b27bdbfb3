/*
 * Runs the lock and pending-file guards on real files and checks three things after each step: the
 * file on disk, the slot in the run state and the lost or started flags. Locks of other runs are
 * imitated by writing the lock file directly, and their age by setting its time.
 */
#include "cli/backup/guards.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cli/run_state/run_state.hpp"
#include "core/backup/test_support.hpp"
#include "core/state/pending.hpp"
#include "core/time/time.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "support/server_process.hpp"
#include "support/skip.hpp"

namespace carrivo::cli::backup {
namespace {

namespace fs = platform::fs;

class BackupLockTest : public carrivo::backup::testing::LockTest {
 protected:
  // The run state is shared by the whole process, so flags or slots left by one test would change
  // the next; it is reset on both sides.
  void SetUp() override {
    LockTest::SetUp();
    run_state::reset_for_test();
  }
  void TearDown() override {
    run_state::reset_for_test();
    LockTest::TearDown();
  }
  // The lock text of a process that still runs: a real server, not this process.
  std::string live_text() const { return fmt::format("pid {} time 2026-01-01T00:00:00Z\n", live_.pid()); }

  carrivo::testing::ServerProcess live_;
};

TEST_F(BackupLockTest, TakesOverOnlyStaleLocks) {
  CARRIVO_SKIP_UNDER_WINE("the 7199 s case lies one second from the stale limit, and under a loaded wine that second passes between writing the lock and taking it");
  struct Case {
    std::int64_t age;
    bool taken;
  };
  // 7199 s is still fresh, 7200 s is stale; a time in the future is stale too.
  for (const Case c : {Case{0, false}, Case{7199, false}, Case{7200, true}, Case{90000, true}, Case{-600, true}}) {
    // Every case names a process that is still running, so the age alone decides whether the lock
    // is taken over.
    foreign_lock(c.age, live_text());
    auto lock = acquire_backup_lock(kId);
    ASSERT_EQ(lock.has_value(), c.taken) << c.age;
    if (c.taken) {
      EXPECT_TRUE(fs::read_file(lock_path())->starts_with(mine()));
      EXPECT_EQ(run_state::cleanup_slots().lock.get(), lock_path());
      lock->release();
      EXPECT_TRUE(fs::is_missing(lock_path()));
      EXPECT_FALSE(run_state::cleanup_slots().lock.get());
    } else {
      EXPECT_EQ(lock.error().message(),
                fmt::format("another carrivo run appears to be using this code (lock file: {}). If no other "
                            "carrivo run is active, delete this file and try again.",
                            fs::path_to_utf8(lock_path())));
      // A refused attempt must leave the other run's lock unchanged, byte for byte.
      EXPECT_EQ(*fs::read_file(lock_path()), live_text());
      (void)fs::remove_file(lock_path());
    }
  }
}

TEST_F(BackupLockTest, RefreshRewritesOurLockAndNoticesALostOne) {
  // No lock taken: nothing to refresh.
  EXPECT_TRUE(refresh_backup_lock());
  EXPECT_FALSE(run_state::lock_lost());

  auto lock = acquire_backup_lock(kId);
  ASSERT_TRUE(lock);
  // 5000 seconds back is still below the 7200 second limit, and far enough that the rewrite shows
  // as a newer time without waiting.
  const std::int64_t old = time::now_unix_seconds_clamped() - 5000;
  ASSERT_TRUE(fs::set_mtime(lock_path(), old));
  EXPECT_TRUE(refresh_backup_lock());
  EXPECT_GT(fs::status(lock_path())->mtime, old);
  EXPECT_TRUE(fs::read_file(lock_path())->starts_with(mine()));
  // No temporary file may stay beside the lock after the rewrite.
  EXPECT_TRUE(fs::is_missing(fs::Path(lock_path()).replace_extension("lock.tmp")));
  EXPECT_FALSE(run_state::lock_lost());

  // Another run took the code over: the refresh reports it and leaves the other run's file.
  ASSERT_TRUE(fs::write_file(lock_path(), "pid 999999999 time 2026-01-01T00:00:00Z\n"));
  EXPECT_FALSE(refresh_backup_lock());
  EXPECT_TRUE(run_state::lock_lost());
  // The file now names another process, so this release must not delete it.
  lock->release();
  EXPECT_EQ(*fs::read_file(lock_path()), "pid 999999999 time 2026-01-01T00:00:00Z\n");
}

TEST_F(BackupLockTest, EmptyOrGoneLockIsLost) {
  for (const bool gone : {false, true}) {
    // The lock-lost flag stays set once raised, so the second pass needs a fresh state.
    run_state::reset_for_test();
    auto lock = acquire_backup_lock(kId);
    ASSERT_TRUE(lock);
    if (gone) {
      ASSERT_TRUE(fs::remove_file(lock_path()));
    } else {
      ASSERT_TRUE(fs::write_file(lock_path(), ""));
    }
    EXPECT_FALSE(refresh_backup_lock()) << gone;
    lock->release();
    // Holds for both passes: the removed file is still missing, and the emptied one is still
    // there.
    EXPECT_EQ(fs::is_missing(lock_path()), gone);  // an empty lock is not ours to delete
    (void)fs::remove_file(lock_path());
  }
}

TEST_F(BackupLockTest, PendingBlobStaysOnceAnUploadStartedOrTheLockWasLost) {
  const fs::Path blob = state::pending_backup_file(kId);
  struct Case {
    bool upload_started;
    bool lock_lost;
    bool kept;
  };
  // The flags are set by hand, without a lock or an upload, so each is shown to keep the file
  // alone. The inner block ends the guard's life before the file is checked.
  for (const Case c : {Case{false, false, false}, Case{true, false, true}, Case{false, true, true}}) {
    run_state::reset_for_test();
    ASSERT_TRUE(fs::write_file(blob, "partial"));
    {
      auto guard = register_pending_blob(blob);
      EXPECT_EQ(run_state::cleanup_slots().blob.get(), blob);
      if (c.upload_started) run_state::set_upload_started();
      if (c.lock_lost) run_state::set_lock_lost();
    }
    EXPECT_EQ(!fs::is_missing(blob), c.kept) << c.upload_started << c.lock_lost;
    // The slot is cleared even when the file is kept.
    EXPECT_FALSE(run_state::cleanup_slots().blob.get());
  }
}

TEST_F(BackupLockTest, PendingFolderThatCannotBeCreated) {
  ASSERT_TRUE(fs::remove_all(state::pending_folder()));
  // A plain file in the folder's place makes creating the folder fail, which shows that taking the
  // lock creates the folder itself.
  ASSERT_TRUE(fs::write_file(state::pending_folder(), "not a folder"));
  auto lock = acquire_backup_lock(kId);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), "cannot create the pending folder");
  // The file system's own error must remain as a cause under the message.
  EXPECT_FALSE(lock.error().causes().empty());
}

}  // namespace
}  // namespace carrivo::cli::backup
