/*
 * Runs the Ctrl-C handlers against real files in a test home and checks what stays on disk, what
 * is printed and how the process or the phase ends. Where a handler ends the process it runs
 * inside EXPECT_EXIT, so the slots and flags set there die with the child and the parent inspects
 * the files. Where it returns, it runs in the test process, and the cancel flag and phase are read
 * afterwards. Both fixtures reset the process-wide run state before and after a test, so nothing
 * carries over to the next one.
 */
#include "cli/run_state/interrupts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "core/state/pending.hpp"
#include "core/repo/capture/capture_folders.hpp"
#include "cli/run_state/run_state.hpp"
#include "core/state/test_support.hpp"
#include "platform/fs.hpp"

namespace carrivo::cli::run_state {
namespace {

namespace fs = platform::fs;

// The handlers end the process, so each runs in a forked death-test child (same folders); the files it leaves are
// looked at afterwards from here.
class BackupInterruptTest : public state::TestHome {
 protected:
  void SetUp() override {
#if GTEST_OS_WINDOWS
    GTEST_SKIP() << "death-test children re-run the fixture there, in other folders";
#endif
    state::TestHome::SetUp();
    reset_for_test();
    pending_ = state::pending_folder();
    ASSERT_TRUE(fs::create_dirs(pending_ / "extensions-1" / "x"));
    ASSERT_TRUE(fs::write_file(blob(), "partial"));
  }
  // The child has a process id of its own: it makes its capture folder and, when asked, its lock.
  static void child_files(const fs::Path& lock, bool ours) {
    (void)fs::create_dirs(repo::repos_pending_folder() / "1");
    // current_pid is evaluated in the child, the process that later releases the lock. Written by
    // the parent, the file would carry another pid and count as another run's lock.
    if (ours) (void)fs::write_file(lock, fmt::format("pid {} time 2026-01-01T00:00:00Z\n", platform::current_pid()));
  }
  // The capture folder was made under the child's process id, so the parent cannot ask for it by
  // its exact path and looks for the prefix instead.
  bool any_capture_folder() const {
    const auto entries = fs::list_dir(pending_);
    for (const auto& e : *entries) {
      if (e.name.starts_with("repos-")) return true;
    }
    return false;
  }
  void TearDown() override {
    reset_for_test();
    state::TestHome::TearDown();
  }
  fs::Path lock() const { return pending_ / "id.lock"; }
  fs::Path blob() const { return pending_ / "id.blob"; }

  fs::Path pending_;
};

TEST_F(BackupInterruptTest, LeavesTheDiskInAKnownState) {
  // Differs from the lock child_files writes only in the pid, so the pid alone decides between the
  // cases.
  const std::string theirs = "pid 999999999 time 2026-01-01T00:00:00Z\n";
  struct Case {
    const char* what;
    bool lock_is_ours;
    bool upload_started;
    bool lock_lost;
    const char* printed;  // standard error, exactly
    bool lock_kept;
    bool blob_kept;
  };
  // Two ways lead to the "another run" message. With "lock taken over" the flag is unset but
  // release_lock refuses the foreign file, so the lock stays. With "lock found lost by a refresh"
  // the file still names this process and is deleted, while the flag alone keeps the blob.
  const Case cases[] = {
      {"while packing", true, false, false, "", false, false},
      {"during the upload", true, true, false, "\nInterrupted. Run `carrivo backup --code <CODE>` to resume.\n",
       false, true},
      {"lock taken over", false, false, false,
       "\nInterrupted. The lock for this code belongs to another run; its files were left alone.\n", true, true},
      {"lock found lost by a refresh", true, false, true,
       "\nInterrupted. The lock for this code belongs to another run; its files were left alone.\n", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Lays down again what the case before may have removed. The foreign lock goes first; the
    // child overwrites it when the case wants its own.
    ASSERT_TRUE(fs::write_file(lock(), theirs));
    ASSERT_TRUE(fs::write_file(blob(), "partial"));
    ASSERT_TRUE(fs::create_dirs(pending_ / "extensions-1" / "x"));
    // upload_started and lock_lost have no setter back to false outside reset_for_test; setting
    // them in the child keeps one case from leaking into the next.
    EXPECT_EXIT(
        {
          child_files(lock(), c.lock_is_ours);
          CleanupSlots& slots = cleanup_slots();
          slots.work_folder.set(pending_ / "extensions-1");
          slots.lock.set(lock());
          slots.blob.set(blob());
          if (c.upload_started) set_upload_started();
          if (c.lock_lost) set_lock_lost();
          on_backup_interrupt();
        },
        ::testing::ExitedWithCode(130), ::testing::StrEq(c.printed));
    EXPECT_TRUE(fs::is_missing(pending_ / "extensions-1"));
    EXPECT_FALSE(any_capture_folder());
    EXPECT_EQ(!fs::is_missing(lock()), c.lock_kept);
    EXPECT_EQ(!fs::is_missing(blob()), c.blob_kept);
  }
}

// With the blob slot empty and the upload not started, the handler takes the branch that deletes
// the pending file, finds no path there and prints nothing.
TEST_F(BackupInterruptTest, DuringTheReviewOnlyWorkingFoldersAndTheLockGo) {
  EXPECT_EXIT(
      {
        child_files(lock(), true);
        cleanup_slots().work_folder.set(pending_ / "extensions-1");
        cleanup_slots().lock.set(lock());
        on_backup_interrupt();
      },
      ::testing::ExitedWithCode(130), ::testing::StrEq(""));
  EXPECT_TRUE(fs::is_missing(lock()));
  EXPECT_TRUE(fs::is_missing(pending_ / "extensions-1"));
  EXPECT_FALSE(any_capture_folder());
  EXPECT_FALSE(fs::is_missing(blob()));  // not this run's: no slot named it
}

class RestoreInterruptTest : public state::TestHome {
 protected:
  void SetUp() override {
    state::TestHome::SetUp();
    reset_for_test();
  }
  void TearDown() override {
    reset_for_test();
    state::TestHome::TearDown();
  }
};

// No begin_staging_writes comes first, so the claim returns NoWrites at once and the handler goes
// straight on to the removal and the exit.
TEST_F(RestoreInterruptTest, BeforeWritingItRemovesStagingAndEnds) {
#if GTEST_OS_WINDOWS
  GTEST_SKIP() << "death-test children re-run the fixture there, in other folders";
#endif
  const fs::Path staging = root_ / "carrivo-staging" / "run";
  ASSERT_TRUE(fs::create_dirs(staging / "item"));
  EXPECT_EXIT(
      {
        cleanup_slots().staging.set(staging);
        on_restore_interrupt(make_cancel_flag());
      },
      ::testing::ExitedWithCode(130), ::testing::StrEq("\nInterrupted. Nothing was written to the target.\n"));
  EXPECT_TRUE(fs::is_missing(staging));
}

// Plays the download on the test's own thread and the interrupt on a second one. The time up to
// end_staging_writes must stay below kStagingWritesPatience (5000 ms), or the handler would take
// the clean-up over and end the test process.
TEST_F(RestoreInterruptTest, DuringTheDownloadItLeavesTheFolderToTheWriter) {
  const fs::Path staging = root_ / "carrivo-staging" / "run";
  ASSERT_TRUE(fs::create_dirs(staging / "item"));
  auto open = fs::File::open(staging / "item" / "being-written", fs::OpenMode::CreateNew);
  ASSERT_TRUE(open);
  cleanup_slots().staging.set(staging);
  begin_staging_writes();
  const CancelFlag cancel = make_cancel_flag();
  ::testing::internal::CaptureStderr();
  std::thread ctrl_c([&] { on_restore_interrupt(cancel); });
  // The download sees the flag, stops and closes its file; the interrupt waits for that.
  while (!cancel->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The handler sets the flag before it makes its claim, so the pause gives it time to register
  // the wait; end_staging_writes could otherwise run first and return false. It also leaves time
  // for a wrong early removal to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::is_missing(staging / "item" / "being-written"));
  ASSERT_TRUE(open->close());
  EXPECT_TRUE(end_staging_writes());  // the interrupt came: the clean-up is the writer's
  // Joined before the output is read, so that anything the handler prints late is still caught.
  ctrl_c.join();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The handler returned without cleaning up, and this test stops short of the writer's part:
  // folder and slot are both still there.
  EXPECT_FALSE(fs::is_missing(staging));
  EXPECT_EQ(cleanup_slots().staging.get(), staging);
  EXPECT_EQ(restore_phase(), RestorePhase::Interrupted);
}

// The handler returns in this phase, so no child is needed. The second call finds the flag already
// true and prints nothing, which is why the message is expected once.
TEST_F(RestoreInterruptTest, DuringTheApplyItAsksOnceToStop) {
  ASSERT_TRUE(begin_applying());
  EXPECT_FALSE(interrupt_before_write());  // the apply won: the handler can no longer end the run
  const CancelFlag cancel = make_cancel_flag();
  ::testing::internal::CaptureStderr();
  on_restore_interrupt(cancel);
  on_restore_interrupt(cancel);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "\nInterrupted: finishing the current entry, then stopping.\n");
  EXPECT_TRUE(cancel->load());
  EXPECT_EQ(restore_phase(), RestorePhase::Applying);
}

TEST_F(RestoreInterruptTest, AfterTheRestoreFinishedNothingHappens) {
  // Goes from BeforeWrite straight to Finished. Both compare-exchanges expect BeforeWrite, so from
  // here neither the apply nor the interrupt can move the phase.
  finish_restore();
  EXPECT_FALSE(begin_applying());
  const CancelFlag cancel = make_cancel_flag();
  ::testing::internal::CaptureStderr();
  on_restore_interrupt(cancel);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(cancel->load());
  EXPECT_EQ(restore_phase(), RestorePhase::Finished);
}

}  // namespace
}  // namespace carrivo::cli::run_state
