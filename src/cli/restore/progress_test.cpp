#include "cli/restore/progress.hpp"

#include <gtest/gtest.h>

namespace carrivo::cli::restore_cmd {
namespace {

using restore::stage::DownloadProgress;
using namespace std::chrono_literals;

TEST(RestoreProgress, ApplyLineEveryFiftyEntriesAndTheLast) {
  std::vector<std::uint64_t> drawn;
  for (std::uint64_t done = 1; done <= 120; ++done)
    if (apply_progress_text(done, 120, done * 1048576, 120 * 1048576)) drawn.push_back(done);
  EXPECT_EQ(drawn, (std::vector<std::uint64_t>{50, 100, 120}));
  EXPECT_EQ(apply_progress_text(0, 120, 0, 1572864), "\rApplying: 0/120 (0.0 MiB / 1.5 MiB)   ");
}

TEST(RestoreProgress, DownloadLineRedrawRule) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  DownloadRedraw state;
  // The first event always draws.
  EXPECT_EQ(download_progress_text(state, DownloadProgress::reading_manifest(), t0),
            "\rDownloading: reading the manifest   ");
  // Within 0.2 s nothing, for the manifest and for data short of the end.
  EXPECT_FALSE(download_progress_text(state, DownloadProgress::reading_manifest(), t0 + 199'999'999ns));
  EXPECT_FALSE(download_progress_text(state, DownloadProgress::data(10, 100), t0 + 100ms));
  // The last block of the data draws at once.
  EXPECT_EQ(download_progress_text(state, DownloadProgress::data(3145728, 3145728), t0 + 100ms),
            "\rDownloading: 3.0 MiB / 3.0 MiB   ");
  // 0.2 s after the last redraw, not a nanosecond earlier.
  EXPECT_FALSE(download_progress_text(state, DownloadProgress::data(10, 100), t0 + 100ms + 199'999'999ns));
  EXPECT_TRUE(download_progress_text(state, DownloadProgress::data(10, 100), t0 + 300ms));
  EXPECT_TRUE(download_progress_text(state, DownloadProgress::reading_manifest(), t0 + 2s));
}

}  // namespace
}  // namespace carrivo::cli::restore_cmd
