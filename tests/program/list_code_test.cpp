// list with a code against a real carrivo-server holding a backup packed by the archive writer.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/code/code.hpp"
#include "core/pack/scan_options.hpp"
#include "support/program.hpp"
#include "support/server_process.hpp"
#include "support/stored_backup.hpp"
#include "support/temp_tree.hpp"

namespace carrivo::testing {
namespace {

constexpr const char* kCode = "MNPQ-4715-VW2R-H6JT";

TEST(ListBackup, ShowsTheServersFiguresAndEveryItem) {
  ServerOptions options;
  options.now = "2026-02-03T04:05:06Z";
  ServerProcess server(options);
  TempTree t("list");
  t.file("work/a.txt", std::string(1048576, 'a'));
  t.file("work/sub/b.txt", "b");
  t.file("home/.ssh/config", "Host x\n");
  const auto scan = pack::default_scan_options();
  std::vector<pack::PackedItem> items;
  items.push_back(*pack::pack_folder(t.path("work"), "work", scan));
  items.push_back(*pack::pack_files(t.path("home"), {".ssh/config"}, "configs/ssh", "config", true, scan));
  auto code = code::parse_code(kCode);
  ASSERT_TRUE(code);
  auto keys = kdf::derive_keys(*code);
  ASSERT_TRUE(keys);
  const auto bytes = pack_items_backup(*keys, std::move(items));
  store_backup(server.base_url(), kCode, bytes);

  ProgramEnv env;
  const auto r = env.run({"list", "mnpq 4715 vw2r h6jt", "--url", server.base_url() + "/"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, fmt::format("Backup size: {:.1f} MiB\n"
                               "Created:     2026-02-03T04:05:06Z\n"
                               "Updated:     2026-02-03T04:05:06Z\n"
                               "Last used:   2026-02-03T04:05:06Z\n"
                               "Generation:  1\n"
                               "\n"
                               "Items:\n"
                               "  work (folder): 3 entries, 1.0 MiB, 0 warnings\n"
                               "  configs/ssh (config): 2 entries, 0.0 MiB [SECRET], 0 warnings\n"
                               "\n"
                               "Total: 2 items, 5 entries, 1.0 MiB\n",
                               static_cast<double>(bytes.size()) / 1048576.0));
}

TEST(ListBackup, AHostileManifestsFiguresAndNamesStayBounded) {
  // Sizes from the backup that overflow 64 bits when summed, and a name of 1 MiB.
  ServerProcess server;
  const std::string name(1 << 20, 'n');
  const std::string manifest = fmt::format(
      R"({{"v":1,"created":"2026-01-01T00:00:00Z","tool":"carrivo 0.1.0","source_os":"windows",)"
      R"("archive_len":0,"data_chunks":1,"items":[)"
      R"({{"id":"i0","kind":"folder","name":"a","secret":false,"size":9223372036854775808,"entries":[],"warnings":[]}},)"
      R"({{"id":"i1","kind":"folder","name":"b","secret":false,"size":9223372036854775808,"entries":[],"warnings":[]}},)"
      R"({{"id":"i2","kind":"folder","name":"{}","secret":false,"size":0,"entries":[],"warnings":[]}}]}})",
      name);
  auto keys = kdf::derive_keys(*code::parse_code(kCode));
  ASSERT_TRUE(keys);
  const auto bytes = encrypt_backup_with_manifest_text(*keys, {}, manifest);
  store_backup(server.base_url(), kCode, bytes);
  ProgramEnv env;
  const auto r = env.run({"list", kCode, "--url", server.base_url()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("\nTotal: 3 items, 0 entries, 17592186044416.0 MiB\n")) << r.out.substr(r.out.size() - 200);
  EXPECT_NE(r.out.find("  " + std::string(200, 'n') + "... (folder): 0 entries"), std::string::npos);
  EXPECT_LT(r.out.size(), 2000u);
}

TEST(ListBackup, MissingBackupAndBadCode) {
  ServerProcess server;
  ProgramEnv env;
  env.set("CARRIVO_URL", server.base_url());
  auto r = env.run({"list", kCode});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: no backup found for this code\n");
  r = env.run({"list", "MNPQ-4715-VW2R-H6JU"});
  EXPECT_EQ(r.err, "Error: that is not a valid code: the code contains a character that is not allowed\n");
  EXPECT_EQ(server.count_requests("meta"), 1u);
}

}  // namespace
}  // namespace carrivo::testing
