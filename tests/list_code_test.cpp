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

// Packs two items with the archive writer, stores them under one code and compares the whole
// output of list, down to the totals. A second test covers a code without a backup and a code with
// a mistake in it. The keys that pack the backup come from the same code that is later typed to
// list it, so the program can open what was stored.
constexpr const char* kCode = "MNPQ-4715-VW2R-H6JT";

TEST(ListBackup, ShowsTheServersFiguresAndEveryItem) {
  ServerOptions options;
  // The server's clock is fixed, so the three times in the output are known beforehand.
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
  // The code is typed in lower case with spaces and the address ends in a slash; both must still
  // reach the stored backup.
  const auto r = env.run({"list", "mnpq 4715 vw2r h6jt", "--url", server.base_url() + "/"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Folders count as entries: a.txt, sub and sub/b.txt make 3. With the 2 of the second item the
  // total is 5. The contents of work are 1048577 bytes, printed as 1.0 MiB.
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
  // Only the first run asked the server. The second code ends in U, which is not allowed, and is
  // turned down before any request.
  EXPECT_EQ(server.count_requests("meta"), 1u);
}

}  // namespace
}  // namespace carrivo::testing
