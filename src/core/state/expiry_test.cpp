/*
 * Checks the notice at its day limits with a fixed time, then through a state.json on disk with
 * the clock taken from the environment.
 */
#include "core/state/expiry.hpp"

#include <gtest/gtest.h>

#include "core/state/settings.hpp"
#include "core/state/test_support.hpp"
#include "core/time/time.hpp"

namespace carrivo::state {
namespace {

// The same moment as `now` in the Thresholds test, so ago() and the warning count from one point.
const std::int64_t kNow = *time::parse_utc_timestamp("2026-06-30T00:00:00Z");
// A negative argument gives a time after kNow.
std::string ago(std::int64_t secs) { return time::format_utc_timestamp(kNow - secs); }

TEST(Expiry, Thresholds) {
  const std::string now = "2026-06-30T00:00:00Z";
  auto with = [](std::optional<std::string> b, std::optional<std::string> r) {
    State s;
    s.last_backup = std::move(b);
    s.last_restore = std::move(r);
    return s;
  };
  const std::int64_t day = 86400;
  EXPECT_EQ(ago(150 * day), "2026-01-31T00:00:00Z");
  auto first = expiry_warning(with(ago(150 * day), {}), now);
  ASSERT_TRUE(first);
  EXPECT_EQ(
      *first,
      "Your backup was last used 150 days ago (backup or restore). Backups expire 180 days after they were "
      "last used (a restore or an update counts as use). Run `carrivo backup --code <YOUR CODE>` to "
      "refresh it, or restore it once.");
  // One second short of 150 days counts as 149 whole days, below the limit.
  EXPECT_FALSE(expiry_warning(with(ago(150 * day - 1), {}), now));
  // Likewise 180 days less one second is 179, which still gets the first text; the second starts
  // at exactly 180.
  EXPECT_NE(
      expiry_warning(with(ago(180 * day - 1), {}), now)->find("used 179 days ago (backup or restore). "),
      std::string::npos);
  EXPECT_EQ(
      *expiry_warning(with(ago(180 * day), {}), now),
      "Your backup was last used 180 days ago (backup or restore) and may already have expired (backups "
      "expire 180 days after they were last used). Run `carrivo list <YOUR CODE>` to check.");
  // The restore 10 days ago outweighs the backup 200 days ago.
  EXPECT_FALSE(expiry_warning(with(ago(200 * day), ago(10 * day)), now));
  // The unreadable backup time is ignored and the restore alone decides.
  EXPECT_NE(expiry_warning(with("garbage", ago(160 * day)), now)->find(" 160 days"), std::string::npos);
  EXPECT_FALSE(expiry_warning(with({}, {}), now));
  // A last use 400 days ahead is no reason to warn.
  EXPECT_FALSE(expiry_warning(with(ago(-400 * day), {}), now));
  EXPECT_FALSE(expiry_warning(with(ago(400 * day), {}), "not a time"));
}

// Each notice() call reads the settings and state.json again, so a test can change either between
// calls.
class ExpiryNotice : public TestHome {
 protected:
  void SetUp() override {
    TestHome::SetUp();
    env_.keep("CARRIVO_FAKE_NOW");
  }
  // The notice as the program entry shows it: the clock from the settings read from the environment.
  std::string notice() {
    ::testing::internal::CaptureStderr();
    const Settings settings = settings_from_env();
    const std::string text = backup_expiry_notice(settings.fake_now.value_or(time::now_timestamp())).value_or("");
    // Holds for a rejected fake time and a broken state file too.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    return text;
  }
};

TEST_F(ExpiryNotice, UsesFakeNowAndStaysSilentOnFailures) {
  EXPECT_EQ(notice(), "");  // no state.json
  // Exactly 150 days before the fake time set next.
  write_state(R"({"last_backup":"2026-01-31T00:00:00Z"})");
  platform::set_env("CARRIVO_FAKE_NOW", "2026-06-30T00:00:00Z");
  EXPECT_TRUE(notice().starts_with("Your backup was last used 150 days ago"));
  // A fake time that is not accepted falls back to the real clock (years later: the second text).
  platform::set_env("CARRIVO_FAKE_NOW", "2026-06-30T00:00:00+01:00");
  const std::string real = notice();
  EXPECT_NE(real.find("may already have expired"), std::string::npos);
  // The rejected variable is not mentioned in the notice.
  EXPECT_EQ(real.find("CARRIVO_FAKE_NOW"), std::string::npos);
  EXPECT_NE(real.back(), '\n');
  write_state("{not json");
  // A broken state file is as silent as a missing one.
  EXPECT_EQ(notice(), "");
}

}  // namespace
}  // namespace carrivo::state
