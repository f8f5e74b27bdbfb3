/*
 * Tests who may take, refresh and release a lock file, judged by the text in it. Each case writes
 * a lock with chosen content, calls the lock functions and checks both the answer and what is left
 * on disk.
 */
#include "core/backup/lock.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/backup/test_support.hpp"
#include "core/state/pending.hpp"
#include "core/time/time.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/skip.hpp"

namespace carrivo::backup {
namespace {

namespace fs = platform::fs;

class LockFileTest : public testing::LockTest {};

// A short-lived child process supplies a pid that was real but is no longer running.
TEST_F(LockFileTest, ALockOfAProcessThatEndedIsTakenOverAtOnce) {
  platform::process::SpawnOptions o;
  o.argv = {fs::path_to_utf8(fs::Path(CARRIVO_BIN_DIR) / (test::kWindows ? "carrivo-server.exe" : "carrivo-server")),
            "--help"};
  o.stdout_mode = platform::process::Stdio::Null;
  auto ended = platform::process::Child::spawn(o);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(ended->wait());
  // Checked first because a pid still in use would keep the lock fresh and make the first case
  // fail for another reason.
  ASSERT_FALSE(platform::process::is_process_running(ended->pid()));
  struct Case {
    std::string text;
    bool taken;
  };
  // Without a pid to check, only the age can free the code.
  for (const Case& c : {Case{fmt::format("pid {} time 2026-01-01T00:00:00Z\n", ended->pid()), true},
                        Case{"pid 999999999 time 2026-01-01T00:00:00Z\n", true},
                        Case{"", false}, Case{"pid  time 2026-01-01T00:00:00Z\n", false},
                        Case{"pid 12x time 2026-01-01T00:00:00Z\n", false}, Case{"\xff\xfe", false}}) {
    // The kept texts all fail to give a pid: no "pid " at the start, no digit after it, or, as in
    // "12x", something other than a blank after the digits.
    foreign_lock(60, c.text);
    auto lock = take_lock(kId);
    ASSERT_EQ(lock.has_value(), c.taken) << c.text;
    if (c.taken) {
      // The old text is gone and this process is named instead, which is also what lets
      // release_lock succeed.
      EXPECT_TRUE(fs::read_file(lock_path())->starts_with(mine()));
      EXPECT_TRUE(release_lock(*lock));
    }
    (void)fs::remove_file(lock_path());
  }
}

TEST_F(LockFileTest, NewLockHasItsOneLine) {
  auto lock = take_lock(kId);
  ASSERT_TRUE(lock);
  const std::string text = *fs::read_file(lock_path());
  const std::string prefix = mine() + "time ";
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  // 20 characters of timestamp, as in 2026-01-01T00:00:00Z, and the line break.
  ASSERT_EQ(text.size(), prefix.size() + 21) << text;
  EXPECT_TRUE(time::parse_utc_timestamp(text.substr(prefix.size(), 20)));
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(LockFileTest, OwnershipNeedsThisPidFollowedByABlank) {
  const std::string pid = std::to_string(platform::current_pid());
  struct Case {
    std::string text;
    bool ours;
  };
  // The blank after the pid is what counts: without it, process 123 would also claim a lock of
  // process 1233. What follows the blank is free, as long as the whole text is UTF-8.
  const Case cases[] = {
      {"pid " + pid + " time 2026-01-01T00:00:00Z\n", true},
      {"pid " + pid + " anything", true},
      {"pid " + pid + "3 time 2026-01-01T00:00:00Z\n", false},  // a longer pid with our digits first
      {"pid " + pid, false},
      {"", false},
      {"pid " + pid + " time \xff\n", false},  // not UTF-8
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::write_file(lock_path(), c.text));
    EXPECT_EQ(lock_is_ours(lock_path()), c.ours) << c.text;
  }
  // A file that cannot be read is nobody's proof of ownership, so the answer is false.
  EXPECT_FALSE(lock_is_ours(state::pending_folder() / "missing.lock"));
}

TEST_F(LockFileTest, ReleaseLeavesALockThatIsNotOurs) {
  ASSERT_TRUE(fs::write_file(lock_path(), "pid 999999999 time 2026-01-01T00:00:00Z\n"));
  EXPECT_FALSE(release_lock(lock_path()));
  // refresh_lock checks ownership before it writes, so the other run's text must survive both
  // calls.
  EXPECT_FALSE(refresh_lock(lock_path()));
  EXPECT_EQ(*fs::read_file(lock_path()), "pid 999999999 time 2026-01-01T00:00:00Z\n");
}

}  // namespace
}  // namespace carrivo::backup
