/*
 * Checks the texts of the progress line and the pack summary, and when the progress line is
 * redrawn. Times are passed in as values, so no test waits for a clock.
 */
#include "cli/backup/upload.hpp"

#include <gtest/gtest.h>

namespace carrivo::cli::backup {
namespace {

TEST(BackupUploadProgress, LineShowsPercentInFiveColumnsAndSpeed) {
  EXPECT_EQ(upload_progress_line(0, 100, 0.0), "\rUploading   0.0%  0.0 MiB/s   ");
  // 1048576 of 4194304 bytes is 25 %, and 1 MiB in 0.5 s is 2.0 MiB/s.
  EXPECT_EQ(upload_progress_line(1048576, 4194304, 0.5), "\rUploading  25.0%  2.0 MiB/s   ");
  EXPECT_EQ(upload_progress_line(4194304, 4194304, 0.0), "\rUploading 100.0%  4000.0 MiB/s   ");  // 0.001 s floor
}

TEST(BackupUploadProgress, RedrawsAtMostTwiceASecondButAlwaysAtTheEnd) {
  using Clock = UploadProgress::Clock;
  const Clock::time_point t0{};
  UploadProgress progress(300, t0);
  ::testing::internal::CaptureStderr();
  progress.report(0, t0);                                   // first call draws
  progress.report(100, t0 + std::chrono::milliseconds(499));  // too soon
  progress.report(200, t0 + std::chrono::milliseconds(500));  // half a second after the last draw
  progress.report(300, t0 + std::chrono::milliseconds(501));  // 100 % draws at once
  // The report of 100 bytes leaves no trace; 200 of 300 gives 66.7 %. So few bytes round to 0.0
  // MiB/s throughout.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "\rUploading   0.0%  0.0 MiB/s   \rUploading  66.7%  0.0 MiB/s   \rUploading 100.0%  0.0 MiB/s   ");
}

TEST(BackupPackSummary, WarningsFollowTheItemsOnlyWhenThereAreAny) {
  carrivo::backup::PackOutcome outcome;
  // The heading stands even with no items, while an empty warning list leaves out its heading too.
  EXPECT_EQ(pack_summary_text(outcome), "Items:\n");
  outcome.item_lines = {"docs (0.0 MiB)", "configs/ssh (0.0 MiB)"};
  outcome.warning_lines = {"configs/ssh: 3 warnings (details not shown for secret items)"};
  EXPECT_EQ(pack_summary_text(outcome),
            "Items:\n"
            "  docs (0.0 MiB)\n"
            "  configs/ssh (0.0 MiB)\n"
            "Warnings:\n"
            "  configs/ssh: 3 warnings (details not shown for secret items)\n");
}

}  // namespace
}  // namespace carrivo::cli::backup
