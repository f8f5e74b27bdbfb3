#include "cli/backup/upload.hpp"

#include <gtest/gtest.h>

#include "core/state/test_home.hpp"
#include "support/stored_backup.hpp"
#include "support/temp_tree.hpp"

namespace carrivo::cli::backup {
namespace {

namespace fs = platform::fs;

TEST(BackupSizeLimit, TenGibibytesPassOneByteMoreDoesNot) {
  EXPECT_TRUE(check_size_limit(0));
  EXPECT_TRUE(check_size_limit(10737418240));
  auto over = check_size_limit(10737418241);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "the encrypted backup is 10240.0 MiB which is over the 10240.0 MiB limit; nothing was uploaded. Remove "
            "large folders and try again");
}

TEST(BackupUploadProgress, LineShowsPercentInFiveColumnsAndSpeed) {
  EXPECT_EQ(upload_progress_line(0, 100, 0.0), "\rUploading   0.0%  0.0 MiB/s   ");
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
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "\rUploading   0.0%  0.0 MiB/s   \rUploading  66.7%  0.0 MiB/s   \rUploading 100.0%  0.0 MiB/s   ");
}

class PackAndEncryptTest : public state::TestHome {};

TEST_F(PackAndEncryptTest, SecretWarningsAreCountedNeverShown) {
  testing::TempTree t("pack");
  t.file("docs/a.txt", "alpha");
  auto docs = pack::pack_folder(t.path("docs"), "docs", pack::default_scan_options());
  ASSERT_TRUE(docs);
  docs->warnings = {"odd \x1b name"};

  pack::PackedItem secret;
  secret.kind = "config";
  secret.name = "configs/ssh";
  secret.source = t.path("ssh");
  secret.secret = true;
  secret.warnings = {"w1", "w2", "w3"};
  // Two files recorded at scan time that are gone when packing reads them.
  for (const char* p : {"id_rsa", "config"}) {
    manifest::Entry e;
    e.p = p;
    e.size = 10;
    e.mtime = 1;
    secret.entries.push_back(e);
  }
  secret.size = 20;

  const kdf::Keys keys = testing::make_test_keys(7);
  const fs::Path blob = t.path("x.blob");
  t.file("x.blob", std::string(100000, 'z'));  // an older file of the same name is replaced
  std::vector<pack::PackedItem> items;
  items.push_back(std::move(*docs));
  items.push_back(std::move(secret));
  ::testing::internal::CaptureStderr();
  auto outcome = pack_and_encrypt(std::move(items), keys, blob);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Packing and encrypting...\n");
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->blob_size, fs::status(blob)->size);
  EXPECT_LT(outcome->blob_size, 100000u);
  EXPECT_EQ(pack_summary_text(*outcome),
            "Items:\n"
            "  docs (0.0 MiB)\n"
            "  configs/ssh (0.0 MiB)\n"
            "Warnings:\n"
            "  docs: odd \\u{1B} name\n"
            "  configs/ssh: 3 warnings (details not shown for secret items)\n"
            "  configs/ssh: 2 more warnings raised while packing\n");
  EXPECT_EQ(outcome->manifest.archive_len, 5u);
  EXPECT_EQ(pack_summary_text(PackOutcome{}), "Items:\n");
}

}  // namespace
}  // namespace carrivo::cli::backup
