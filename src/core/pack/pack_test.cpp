/*
 * Runs pack_folder, pack_files and build_item and checks the entries, warnings, sizes and errors
 * they return. Most cases build a real tree in a TempTree, pack it, and compare the result with
 * literal lists, which works because an item's entries and warnings come back in byte order. The
 * helper lines() turns an item into short strings and checks the fields of each entry as it goes.
 * Cases that depend on links, FIFOs or permission bits skip themselves where the platform cannot
 * set them up.
 */
#include "core/pack/pack.hpp"

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/skip.hpp"
#include "support/temp_tree.hpp"

namespace carrivo::pack {
namespace {

using manifest::Entry;
using manifest::EntryKind;
using testing::TempTree;
using Strings = std::vector<std::string>;

// One line per entry: kind letter, path, and what the entry carries ("f a.txt 5", "l x -> t").
Strings lines(const PackedItem& item) {
  // The expectations in the loop make each caller check modes and absent fields too. A File must
  // be 0644 here, so a tree with executable files cannot go through this helper.
  Strings out;
  for (const Entry& e : item.entries) {
    switch (e.t) {
      case EntryKind::File:
        EXPECT_EQ(e.mode, 0644u) << e.p;
        EXPECT_TRUE(e.mtime.has_value()) << e.p;
        EXPECT_FALSE(e.off.has_value() || e.target.has_value()) << e.p;
        // A File without a size prints as 999, so the comparison fails with a readable line
        // instead of reading an empty optional.
        out.push_back(fmt::format("f {} {}", e.p, e.size.value_or(999)));
        break;
      case EntryKind::Folder:
        EXPECT_EQ(e.mode, 0755u) << e.p;
        EXPECT_FALSE(e.size || e.mtime || e.off || e.target) << e.p;
        out.push_back(fmt::format("d {}", e.p));
        break;
      case EntryKind::Link:
        // A link carries its path and target and nothing else; a size or time here would mean that
        // the link had been followed.
        EXPECT_FALSE(e.size || e.mode || e.mtime || e.off) << e.p;
        out.push_back(fmt::format("l {} -> {}", e.p, e.target.value_or("?")));
        break;
    }
  }
  return out;
}

TEST(PackFolder, TreeWithLinksSkipsAndOddNames) {
  CARRIVO_SKIP_UNDER_WINE("wine reports symbolic links as created and creates nothing");
  TempTree t("pack");
  t.file("src/a.txt", "hello");
  t.file("src/empty");
  t.dir("src/emptydir");
  t.file("src/sub/b.bin", std::string(3000, 'b'));
  // Skipped names apply at depth, not just directly below the root.
  t.file("src/sub/deeper/node_modules/pkg/index.js", "x");
  t.file("src/sub/deeper/c.txt", "cc");
  // Skip names match by exact bytes, so this folder differs from node_modules by case and must be
  // kept.
  t.file("src/sub/Node_Modules/kept.txt", "k");
  t.file("src/Repo/inside.txt", "r");
  // Shares its first letters with the left-out Repo. It must survive, because left_out compares
  // whole components and not string prefixes.
  t.file("src/repository/kept.txt", "k2");
  t.link("src/link", "sub/b.bin");
  t.link("src/dirlink", "sub", true);
  // The target is given with backslashes and expected back as ../nowhere/x. Nothing exists there,
  // so the link has to be recorded without reaching its target.
  t.link("src/dangling", "..\\nowhere\\x");
  // The bytes 0xff and 0xfe never occur in UTF-8, so these two names cannot be recorded as entry
  // paths and must end as warnings.
  t.file("src/bad\xff name", "n");
  t.file("src/sub/deeper/bad\xfe", "n");

  ScanOptions options = default_scan_options();
  options.left_out = {t.path("SRC/REPO")};  // repositories match without regard to case
  auto item = pack_folder(t.path("src"), "src", options);
  ASSERT_TRUE(item) << item.error().message();
  EXPECT_EQ(item->kind, "folder");
  EXPECT_EQ(item->name, "src");
  EXPECT_EQ(item->source, t.path("src"));
  EXPECT_FALSE(item->secret);
  // Byte order puts capitals before small letters, so sub/Node_Modules comes before sub/b.bin. The
  // contents of dirlink do not appear, since the link is recorded and not entered.
  EXPECT_EQ(lines(*item), (Strings{
                              "f a.txt 5",
                              "l dangling -> ../nowhere/x",
                              "l dirlink -> sub",
                              "f empty 0",
                              "d emptydir",
                              "l link -> sub/b.bin",
                              "d repository",
                              "f repository/kept.txt 2",
                              "d sub",
                              "d sub/Node_Modules",
                              "f sub/Node_Modules/kept.txt 1",
                              "f sub/b.bin 3000",
                              "d sub/deeper",
                              "f sub/deeper/c.txt 2",
                          }));
  // Each undecodable byte shows as U+FFFD (ef bf bd), which keeps the warning itself valid UTF-8.
  // A name directly in the root is reported as being in ".".
  EXPECT_EQ(item->warnings, (Strings{
                                "skipped Repo (stored as a separate repo item)",
                                "skipped directory sub/deeper/node_modules",
                                "skipped non-UTF-8 name in .: bad\xef\xbf\xbd name",
                                "skipped non-UTF-8 name in sub/deeper: bad\xef\xbf\xbd",
                            }));
  // In order: a.txt, repository/kept.txt, Node_Modules/kept.txt, b.bin and c.txt. Links, folders
  // and skipped files add nothing.
  EXPECT_EQ(item->size, 5u + 2 + 1 + 3000 + 2);
}

TEST(PackFolder, RootIsNeverSkippedAndMayBeALink) {
  CARRIVO_SKIP_UNDER_WINE("wine reports symbolic links as created and creates nothing");
  TempTree t("pack");
  t.file("node_modules/x.js", "x");
  t.link("via", t.text("node_modules"), true);
  const ScanOptions options = default_scan_options();
  // The first root bears a skipped name and the second is a link to it. Both must give the same
  // single entry with no warning.
  for (const char* root : {"node_modules", "via"}) {
    auto item = pack_folder(t.path(root), "nm", options);
    ASSERT_TRUE(item) << root;
    EXPECT_EQ(lines(*item), (Strings{"f x.js 1"})) << root;
    EXPECT_TRUE(item->warnings.empty());
  }
}

// The execute bit is all a file's mode carries; Windows has none to give, so its files record 420.
TEST(PackFolder, FileModesRecordTheExecuteBit) {
  TempTree t("pack");
  t.file("src/plain.txt", "p");
  t.file("src/run.sh", "#!/bin/sh\n");
  t.file("src/owner-only.sh", "#!/bin/sh\n");
  ASSERT_TRUE(platform::fs::set_mode(t.path("src/run.sh"), 0755));
  // 0744 lets just the owner execute. One execute bit is enough, so the entry is expected with the
  // full 0755 and not with 0744.
  ASSERT_TRUE(platform::fs::set_mode(t.path("src/owner-only.sh"), 0744));
  auto item = pack_folder(t.path("src"), "src", default_scan_options());
  ASSERT_TRUE(item);
  const std::uint32_t exec = carrivo::test::kWindows ? 0644u : 0755u;
  // Stops the test before the indexing below could run past the end. The order is by name:
  // owner-only.sh, plain.txt, run.sh.
  ASSERT_EQ(item->entries.size(), 3u);
  EXPECT_EQ(item->entries[0].p, "owner-only.sh");
  EXPECT_EQ(item->entries[0].mode, exec);
  EXPECT_EQ(item->entries[1].mode, 0644u);
  EXPECT_EQ(item->entries[2].mode, exec);
}

TEST(PackFolder, EmptyFolderAndRootErrors) {
  TempTree t("pack");
  t.dir("empty");
  t.file("file", "x");
  const ScanOptions options = default_scan_options();
  auto empty = pack_folder(t.path("empty"), "e", options);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());
  EXPECT_TRUE(empty->warnings.empty());
  EXPECT_EQ(empty->size, 0u);

  // An existing file as root gives NotADirectory with the displayed path, while a missing root
  // gives Io with the platform's own text.
  auto file = pack_folder(t.path("file"), "f", options);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "not a directory: " + t.text("file"));
  auto missing = pack_folder(t.path("missing"), "m", options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "io error: " + carrivo::test::not_found_text());
  // A bad root fails the call as a whole, unlike a listed path that is missing below a good root,
  // which is passed over.
  EXPECT_FALSE(pack_files(t.path("file"), {"x"}, "f", "config", false, options));
}

TEST(PackFolder, UnreadableFolderBecomesAWarning) {
  TempTree t("pack");
  t.file("top/locked/secret.txt", "s");
  t.file("top/open.txt", "o");
  ASSERT_TRUE(platform::fs::set_mode(t.path("top/locked"), 0));
  // An account such as root can list the folder in spite of mode 0, and then there is no failure
  // to observe. The mode is put back before skipping.
  if (platform::fs::list_dir(t.path("top/locked"))) {
    ASSERT_TRUE(platform::fs::set_mode(t.path("top/locked"), 0755));
    GTEST_SKIP() << "running with the right to read any folder";
  }
  auto item = pack_folder(t.path("top"), "top", default_scan_options());
  // Restored before the result is asserted, because a failing ASSERT returns at once and would
  // leave the folder locked.
  ASSERT_TRUE(platform::fs::set_mode(t.path("top/locked"), 0755));
  ASSERT_TRUE(item);
  // The locked folder keeps its own entry although its contents could not be listed, and the walk
  // goes on to open.txt.
  EXPECT_EQ(lines(*item), (Strings{"d locked", "f open.txt 1"}));
  EXPECT_EQ(item->warnings, (Strings{"cannot read directory locked: Permission denied (os error 13)"}));
  // With "." for the root itself.
  ASSERT_TRUE(platform::fs::set_mode(t.path("top"), 0));
  auto root = pack_folder(t.path("top"), "top", default_scan_options());
  ASSERT_TRUE(platform::fs::set_mode(t.path("top"), 0755));
  // An unreadable root is still a successful pack with a warning; it is not reported as an Io
  // error.
  ASSERT_TRUE(root);
  EXPECT_EQ(root->warnings, (Strings{"cannot read directory .: Permission denied (os error 13)"}));
}

TEST(PackFolder, SpecialFilesAreSkippedWithAWarning) {
#ifdef _WIN32
  // The skip returns from the test, so the lines below are compiled on Windows but do not run
  // there.
  GTEST_SKIP() << "no FIFOs in a Windows folder";
#endif
  TempTree t("pack");
  t.file("d/plain", "p");
  // A FIFO would block the archive writer's read for ever; it has no contents to store.
  const std::string cmd = fmt::format("mkfifo '{}'", t.text("d/fifo"));
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto item = pack_folder(t.path("d"), "d", default_scan_options());
  ASSERT_TRUE(item);
  EXPECT_EQ(lines(*item), (Strings{"f plain 1"}));
  EXPECT_EQ(item->warnings, (Strings{"skipped special file fifo"}));
  // Naming the FIFO outright must not get it in: a listed path meets the same check as one found
  // by the walk.
  auto listed = pack_files(t.path("d"), {"fifo", "plain"}, "d", "config", false, default_scan_options());
  ASSERT_TRUE(listed);
  EXPECT_EQ(lines(*listed), (Strings{"f plain 1"}));
  EXPECT_EQ(listed->warnings, (Strings{"skipped special file fifo"}));
}

TEST(PackFolder, TimesBefore1970AreNegativeAndTruncatedTowardZero) {
  CARRIVO_SKIP_ON_WINDOWS("sets sub-second times before 1970 with the POSIX touch");
  TempTree t("pack");
  t.file("old", "o");
  t.file("older", "o");
  ASSERT_TRUE(platform::fs::set_mtime(t.path("old"), -86400));
  // Half a second past -1: truncation toward zero gives -1, where rounding down would give -2.
  const std::string cmd = fmt::format("touch -m -d @-1.5 '{}'", t.text("older"));
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Empty options: no skipped names, nothing left out and no cancel flag.
  auto item = pack_folder(t.root(), "t", {});
  ASSERT_TRUE(item);
  ASSERT_EQ(item->entries.size(), 2u);
  EXPECT_EQ(item->entries[0].mtime, -86400);
  EXPECT_EQ(item->entries[1].mtime, -1);
}

TEST(PackFolder, CancelStopsBeforeTheNextFolder) {
  TempTree t("pack");
  t.file("a/b", "x");
  // Set before the call, so the cancellation does not depend on timing.
  auto flag = std::make_shared<std::atomic<bool>>(true);
  ScanOptions options;
  options.cancel = flag;
  auto item = pack_folder(t.root(), "t", options);
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().message(), "cancelled");
  EXPECT_FALSE(pack_files(t.root(), {"a/b"}, "t", "config", false, options));
  // The same options object now succeeds, which shows that the flag is read afresh on each run and
  // not copied when the options were filled.
  flag->store(false);
  EXPECT_TRUE(pack_folder(t.root(), "t", options));
  EXPECT_TRUE(check_cancelled(options));
}

// One row of the table: the paths passed to pack_files, then the expected lines() output and
// warnings. Both expected lists must be written in byte order.
struct FilesCase {
  Strings listed;
  Strings entries;
  Strings warnings;
};

TEST(PackFiles, Table) {
  CARRIVO_SKIP_UNDER_WINE("wine reports symbolic links as created and creates nothing");
  TempTree t("packfiles");
  t.file("root/a/b.txt", "bb");
  t.file("root/a/c.txt", "c");
  t.file("root/a/b/deep.txt", "dd");
  t.file("root/file", "f");
  t.file("root/build/out.txt", "o");
  t.file("root/outside.txt", "x");
  t.file("elsewhere/x", "x");
  // An absolute target outside the root, so that anything recorded from below this link would have
  // left the packed folder.
  t.link("root/link", t.text("elsewhere"), true);
  t.link("root/flink", "file");
  t.dir("root/p");
  t.link("root/p/plink", t.text("elsewhere"), true);
  const std::vector<FilesCase> cases = {
      {{"a/b.txt"}, {"d a", "f a/b.txt 2"}, {}},
      {{"a/b.txt", "a/c.txt"}, {"d a", "f a/b.txt 2", "f a/c.txt 1"}, {}},
      {{"a/**"}, {"d a", "d a/b", "f a/b.txt 2", "f a/b/deep.txt 2", "f a/c.txt 1"}, {}},
      {{"file/**"}, {}, {}},
      {{"a"}, {}, {}},
      {{"/a/b.txt/"}, {"d a", "f a/b.txt 2"}, {}},
      {{"", "///", "/**"}, {}, {}},
      {{"a/c.txt", "a/c.txt"}, {"d a", "f a/c.txt 1"}, {}},
      {{"missing.txt", "a/missing/x"}, {}, {}},
      {{"file/x"}, {}, {}},
      {{"link/x"}, {}, {"not backed up: link/x is below a symbolic link"}},
      // Nothing is recorded unless every folder above passes: not even the real folder p.
      {{"p/plink/x"}, {}, {"not backed up: p/plink/x is below a symbolic link"}},
      {{"link/**"}, {"l link -> " + t.text("elsewhere")}, {}},
      {{"flink"}, {"l flink -> file"}, {}},
      {{"a/**", "a/b/**"}, {"d a", "d a/b", "f a/b.txt 2", "f a/b/deep.txt 2", "f a/c.txt 1"}, {}},
      // A skipped folder above a listed path gives its warning; the listed path is still taken.
      {{"build/out.txt"}, {"f build/out.txt 1"}, {"skipped directory build"}},
      {{"build/**"}, {}, {"skipped directory build"}},
      // Nothing outside the root, and no entry path a restore would refuse.
      {{"../elsewhere/x", "a/../outside.txt", "a/./c.txt", "a//c.txt"},
       {},
       {"not backed up: ../elsewhere/x is not a plain relative path",
        "not backed up: a/../outside.txt is not a plain relative path",
        "not backed up: a/./c.txt is not a plain relative path",
        "not backed up: a//c.txt is not a plain relative path"}},
  };
  for (const auto& c : cases) {
    auto item = pack_files(t.path("root"), c.listed, "configs/x", "config", true, default_scan_options());
    // The joined paths name the failing row, since all rows run inside one test.
    ASSERT_TRUE(item) << fmt::format("{}", fmt::join(c.listed, ","));
    EXPECT_EQ(lines(*item), c.entries) << fmt::format("{}", fmt::join(c.listed, ","));
    EXPECT_EQ(item->warnings, c.warnings) << fmt::format("{}", fmt::join(c.listed, ","));
    EXPECT_EQ(item->kind, "config");
    EXPECT_TRUE(item->secret);
    EXPECT_EQ(item->source, t.path("root"));
  }
}

TEST(PackItem, BuildSortsByBytesAndKeepsTheFirstOfEqualPaths) {
  PackCollector c;
  auto file = [](std::string p, std::uint64_t size) {
    Entry e;
    e.t = EntryKind::File;
    e.p = std::move(p);
    e.size = size;
    return e;
  };
  // "a" occurs twice, with sizes 4 and 16; the first must win. The name starting with 0xc3 must
  // sort after the ASCII ones, which holds when bytes compare as unsigned.
  c.entries = {file("b", 1), file("a/b", 2), file("a", 4), file("\xc3\xa9", 8), file("a", 16), file("B", 32)};
  c.warnings = {"z", "a", "z", "\xc3\xa9", "A"};
  PackedItem item = build_item(std::move(c), "/src", "n", "k", false);
  Strings ps;
  for (const auto& e : item.entries) ps.push_back(fmt::format("{}={}", e.p, *e.size));
  EXPECT_EQ(ps, (Strings{"B=32", "a=4", "a/b=2", "b=1", "\xc3\xa9=8"}));
  // The dropped duplicate's 16 must not be counted, so the sum is 47 and not 63.
  EXPECT_EQ(item.size, 32u + 4 + 2 + 1 + 8);
  EXPECT_EQ(item.warnings, (Strings{"A", "a", "z", "\xc3\xa9"}));
}

TEST(PackItem, CreatedNowIsAUtcStamp) {
  // regex_match has to cover the whole string, so fractions of a second or a numeric offset would
  // fail. Seconds may begin with 6 to admit a leap second.
  EXPECT_TRUE(
      std::regex_match(created_now(), std::regex(R"(20\d\d-[01]\d-[0-3]\dT[0-2]\d:[0-5]\d:[0-6]\dZ)")));
}

}  // namespace
}  // namespace carrivo::pack
