/*
 * Tests the size limit at its exact edge and the summary that pack_and_encrypt returns. The
 * packing test builds one plain and one secret item by hand, packs them over an older file, and
 * checks sizes, lines and manifest together.
 */
#include "core/backup/blob.hpp"

#include <gtest/gtest.h>

#include "core/state/test_support.hpp"
#include "support/stored_backup.hpp"
#include "support/temp_tree.hpp"

namespace carrivo::backup {
namespace {

namespace fs = platform::fs;

// Both sizes in the message read 10240.0 MiB, because one byte over the limit vanishes in the
// rounding to one decimal.
TEST(BackupSizeLimit, TenGibibytesPassOneByteMoreDoesNot) {
  EXPECT_TRUE(check_size_limit(0));
  EXPECT_TRUE(check_size_limit(10737418240));
  auto over = check_size_limit(10737418241);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "the encrypted backup is 10240.0 MiB which is over the 10240.0 MiB limit; nothing was uploaded. Remove "
            "large folders and try again");
}

class PackAndEncryptTest : public carrivo::state::TestHome {};

TEST_F(PackAndEncryptTest, SecretWarningsAreCountedNeverShown) {
  testing::TempTree t("pack");
  t.file("docs/a.txt", "alpha");
  auto docs = pack::pack_folder(t.path("docs"), "docs", pack::default_scan_options());
  ASSERT_TRUE(docs);
  // Set by hand so the line is known: the escape character must come out as visible text.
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
  // The sum of the two entries of 10 bytes each.
  secret.size = 20;

  const kdf::Keys keys = testing::make_test_keys(7);
  const fs::Path blob = t.path("x.blob");
  t.file("x.blob", std::string(100000, 'z'));  // an older file of the same name is replaced
  std::vector<pack::PackedItem> items;
  items.push_back(std::move(*docs));
  items.push_back(std::move(secret));
  auto outcome = pack_and_encrypt(std::move(items), keys, blob);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->blob_size, fs::status(blob)->size);
  EXPECT_LT(outcome->blob_size, 100000u);
  EXPECT_EQ(outcome->item_lines, (std::vector<std::string>{"docs (0.0 MiB)", "configs/ssh (0.0 MiB)"}));
  // The secret item starts with 3 warnings and gains one for each of its two missing files, so 5 -
  // 3 = 2 are reported as new, without their text.
  EXPECT_EQ(outcome->warning_lines, (std::vector<std::string>{
                                        "docs: odd \\u{1B} name",
                                        "configs/ssh: 3 warnings (details not shown for secret items)",
                                        "configs/ssh: 2 more warnings raised while packing",
                                    }));
  // Only the 5 bytes of "alpha" reach the archive; the missing files add nothing.
  EXPECT_EQ(outcome->manifest.archive_len, 5u);
}

}  // namespace
}  // namespace carrivo::backup
