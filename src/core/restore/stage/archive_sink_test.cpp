/*
 * Runs the archive sink against a real temporary folder. Each test describes a manifest, lets
 * create_item_folders lay out the folders and empty files, feeds bytes in chosen pieces and then
 * reads the staged files back. Together they cover cutting at any boundary, the buffered and
 * direct write paths, wrong stream lengths, skipped entries and files that already exist. Entry
 * offsets continue across items, and archive_len is their total unless a test wants a mismatch.
 */
#include "core/restore/stage/archive_sink.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/manifest_entries.hpp"
#include "support/temp_tree.hpp"

namespace fs = carrivo::platform::fs;
namespace manifest = carrivo::manifest;
using namespace carrivo::restore::stage;

namespace {

constexpr bool kPosix = fs::Path::preferred_separator == '/';

using carrivo::testing::dir_entry;
using carrivo::testing::file_entry;
using carrivo::testing::link_entry;

manifest::Item item(std::string id, std::vector<manifest::Entry> entries) {
  return carrivo::testing::folder_item(id, "name-" + id, std::move(entries));
}

// A view without a copy: the text must live until the write returns, which a temporary in the same
// expression does.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Returns a marker instead of failing, so a missing file differs from an empty one and the
// comparison prints the reason.
std::string read(const fs::Path& p) {
  auto r = fs::read_file(p);
  return r ? *r : "<missing: " + r.error().message + ">";
}

}  // namespace

TEST(ArchiveSink, CutsTheStreamIntoFilesAcrossAnyWriteBoundaries) {
  carrivo::testing::TempTree t("sink");
  manifest::Manifest m;
  // i0: two small files that arrive in one write, a skipped 5-byte file, a file split over writes.
  m.items.push_back(item("i0", {file_entry("a.txt", 0, 3), file_entry("b/c.txt", 3, 2),
                                file_entry("skipped.bin", 5, 5), file_entry("big", 10, 7),
                                file_entry("empty", 17, 0), dir_entry("d/e"), link_entry("l", "a.txt")}));
  // Starts at 17, the sum of the first item's sizes (3 + 2 + 5 + 7 + 0); its 4 bytes bring the
  // archive to 21.
  m.items.push_back(item("i1", {file_entry("x", 17, 4)}));
  m.archive_len = 21;
  StagingLayout layout;
  layout.skipped.push_back({"i0", "skipped.bin"});
  // Item 0, entry 2. The sink's layout goes by this index, not by the names in the skipped list.
  layout.skipped_index.insert({0, 2});

  std::vector<DownloadProgress> events;
  auto sink =
      create_item_folders(t.root(), m, layout, [&](const DownloadProgress& p) { events.push_back(p); });
  ASSERT_TRUE(sink) << sink.error().message;
  // Folders and empty files exist before any byte arrives; links are never created.
  EXPECT_EQ(read(t.root() / "i0" / "empty"), "");
  EXPECT_EQ(fs::symlink_status(t.root() / "i0" / "d" / "e")->type, fs::EntryType::Folder);
  EXPECT_TRUE(fs::is_missing(t.root() / "i0" / "l"));
  // Files with content are not created until the first non-empty write starts the worker.
  EXPECT_TRUE(fs::is_missing(t.root() / "i0" / "a.txt"));

  // Ends exactly at a file end, so both files are already closed and can be read before finish.
  ASSERT_TRUE(archive_sink_write(*sink, bytes("AAABB")));
  EXPECT_EQ(read(t.root() / "i0" / "a.txt"), "AAA");
  EXPECT_EQ(read(t.root() / "i0" / "b" / "c.txt"), "BB");
  // Five bytes are dropped for the skipped file, then "12" begins big, which still waits for 5
  // more.
  ASSERT_TRUE(archive_sink_write(*sink, bytes("sssss12")));
  ASSERT_TRUE(archive_sink_write(*sink, bytes("345")));
  // "67" completes big, and the same write goes on into the next item's x.
  ASSERT_TRUE(archive_sink_write(*sink, bytes("67XYZW")));
  ASSERT_TRUE(finish_archive_sink(*sink));

  EXPECT_EQ(read(t.root() / "i0" / "big"), "1234567");
  EXPECT_EQ(read(t.root() / "i1" / "x"), "XYZW");
  EXPECT_TRUE(fs::is_missing(t.root() / "i0" / "skipped.bin"));
  if (kPosix) {
    EXPECT_EQ(fs::symlink_status(t.root() / "i0" / "big")->mode & 0777, 0600u);
    EXPECT_EQ(fs::symlink_status(t.root() / "i0" / "empty")->mode & 0777, 0600u);
  }
  // One event for each write, with the running total. Dropped bytes count too: 5, then 5 + 7 = 12,
  // 15 and 21.
  const std::vector<DownloadProgress> want{DownloadProgress::data(5, 21), DownloadProgress::data(12, 21),
                                           DownloadProgress::data(15, 21), DownloadProgress::data(21, 21)};
  EXPECT_EQ(events, want);
}

TEST(ArchiveSink, LargeFilesAreWrittenWhole) {
  carrivo::testing::TempTree t("sink");
  manifest::Manifest m;
  const std::uint64_t n = 3 * kSinkBufferSize + 17;
  m.items.push_back(item("i0", {file_entry("big", 0, n), file_entry("tail", n, 3)}));
  m.archive_len = n + 3;
  auto sink = create_item_folders(t.root(), m, {}, {});
  ASSERT_TRUE(sink);
  std::string data(n + 3, '\0');
  // i * 7 alone would repeat every 256 bytes, and the buffer size is a multiple of 256, so a
  // buffer written twice or out of order could go unnoticed. The i / 251 term breaks that period.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  // Pieces of odd sizes, below and above the buffer size.
  std::size_t pos = 0;
  // The first two pieces fill the buffer to exactly its size without a flush. The third forces the
  // flush and goes straight to the file, the 100 bytes are buffered again, and the last piece is
  // cut to what is left: 262056 bytes for big, written directly after a flush, and 3 for tail.
  for (std::size_t piece :
       {std::size_t{1}, kSinkBufferSize - 1, kSinkBufferSize + 5, std::size_t{100}, data.size()}) {
    const std::size_t take = std::min(piece, data.size() - pos);
    ASSERT_TRUE(archive_sink_write(*sink, bytes(std::string_view(data).substr(pos, take))));
    pos += take;
  }
  ASSERT_TRUE(finish_archive_sink(*sink));
  EXPECT_EQ(read(t.root() / "i0" / "big"), data.substr(0, n));
  EXPECT_EQ(read(t.root() / "i0" / "tail"), data.substr(n));
}

TEST(ArchiveSink, StreamLengthErrors) {
  carrivo::testing::TempTree t("sink");
  manifest::Manifest m;
  m.items.push_back(item("i0", {file_entry("a", 0, 3), file_entry("b", 3, 2)}));
  m.archive_len = 5;
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    std::string write_error;   // of the last write
    std::string finish_error;  // empty: finish succeeds
  };
  // The files take 3 and 2 bytes. "abcdef" fills both and fails on the sixth byte, when no pending
  // file is left; "abcd" leaves b one byte short; "abc" ends cleanly after a, with b never begun.
  const std::vector<Case> cases{
      {"exact", {"abc", "de"}, "", ""},
      {"too many bytes", {"abcdef"}, "archive stream has more bytes than archive_len", ""},
      {"ends inside a file", {"abcd"}, "", "archive stream ended inside a file"},
      {"ends between files", {"abc"}, "", "archive stream ended before all files were complete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::remove_all(t.root() / "i0");
    auto sink = create_item_folders(t.root(), m, {}, {});
    ASSERT_TRUE(sink);
    bool write_failed = false;
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      auto r = archive_sink_write(*sink, bytes(c.writes[i]));
      if (!r) {
        EXPECT_EQ(r.error().message, c.write_error);
        write_failed = true;
      }
    }
    EXPECT_EQ(write_failed, !c.write_error.empty());
    // A failed write ends the stream, so finish is not asked afterwards.
    if (write_failed) continue;
    auto f = finish_archive_sink(*sink);
    if (c.finish_error.empty()) {
      EXPECT_TRUE(f);
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().message, c.finish_error);
    }
  }

  // A manifest whose archive_len disagrees with its files (the checks refuse it; the sink holds too).
  manifest::Manifest off = m;
  // Both files get all their bytes, so only the last check in finish, 5 received against 6
  // announced, can notice.
  off.archive_len = 6;
  (void)fs::remove_all(t.root() / "i0");
  auto sink = create_item_folders(t.root(), off, {}, {});
  ASSERT_TRUE(sink);
  ASSERT_TRUE(archive_sink_write(*sink, bytes("abcde")));
  auto f = finish_archive_sink(*sink);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message, "archive stream length differs from archive_len");
}

TEST(ArchiveSink, EmptyArchiveAndFullySkippedItems) {
  carrivo::testing::TempTree t("sink");
  manifest::Manifest m;
  m.items.push_back(item("i0", {file_entry("empty", 0, 0), dir_entry("d")}));
  m.items.push_back(item("i1", {file_entry("gone", 0, 0), dir_entry("gone-dir")}));
  StagingLayout layout;
  // Both entries of i1 are skipped. A skipped file of size 0 has no bytes to drop, so it never
  // becomes a pending file.
  layout.skipped_index = {{1, 0}, {1, 1}};
  std::vector<DownloadProgress> events;
  auto sink =
      create_item_folders(t.root(), m, layout, [&](const DownloadProgress& p) { events.push_back(p); });
  ASSERT_TRUE(sink);
  // Succeeds without any write: nothing is pending and nothing was received. Progress is reported
  // by writes alone, so there are no events either.
  ASSERT_TRUE(finish_archive_sink(*sink));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(read(t.root() / "i0" / "empty"), "");
  EXPECT_FALSE(fs::is_missing(t.root() / "i1"));
  // The item's own folder is made even when all its entries are skipped.
  auto listing = fs::list_dir(t.root() / "i1");
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->empty());
}

TEST(ArchiveSink, NeverWritesOverAnExistingFile) {
  carrivo::testing::TempTree t("sink");
  manifest::Manifest m;
  m.items.push_back(item("i0", {file_entry("a", 0, 1), file_entry("e", 1, 0)}));
  m.archive_len = 1;
  ASSERT_TRUE(fs::create_dirs(t.root() / "i0"));
  ASSERT_TRUE(fs::write_file(t.root() / "i0" / "a", "old"));
  auto sink = create_item_folders(t.root(), m, {}, {});
  ASSERT_TRUE(sink);
  // The layout succeeded because a has content and is created only once bytes arrive; the clash
  // appears here.
  auto r = archive_sink_write(*sink, bytes("n"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, carrivo::platform::IoKind::AlreadyExists);
  EXPECT_EQ(read(t.root() / "i0" / "a"), "old");

  ASSERT_TRUE(fs::remove_file(t.root() / "i0" / "a"));
  ASSERT_TRUE(fs::write_file(t.root() / "i0" / "e", "old"));
  // An empty file has no turn in the stream. It is created during the layout, so the clash fails
  // that call and no sink is returned.
  EXPECT_FALSE(create_item_folders(t.root(), m, {}, {}));
}

// Files are made ahead of their turn, but a file that cannot be made fails only when its bytes
// come: every file before it is complete first.
TEST(ArchiveSink, AFileThatCannotBeMadeFailsAtItsTurn) {
  carrivo::testing::TempTree t("sink");
  manifest::Manifest m;
  std::vector<manifest::Entry> entries;
  for (int i = 0; i < 20; ++i) entries.push_back(file_entry(fmt::format("f{:02}", i), 2 * i, 2));
  m.items.push_back(item("i0", entries));
  m.archive_len = 40;
  ASSERT_TRUE(fs::create_dirs(t.root() / "i0"));
  // Blocks the thirteenth file. The worker keeps up to 8 files ready, so it can hit this as soon
  // as f04 is handed out, with f05 to f11 still to be filled.
  ASSERT_TRUE(fs::write_file(t.root() / "i0" / "f12", "old"));
  auto sink = create_item_folders(t.root(), m, {}, {});
  ASSERT_TRUE(sink);
  // Each write is exactly one file's 2 bytes, so every file is closed before the next begins.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(archive_sink_write(*sink, bytes(fmt::format("{:02}", i)))) << i;
  for (int i = 0; i < 12; ++i) EXPECT_EQ(read(t.root() / "i0" / fmt::format("f{:02}", i)), fmt::format("{:02}", i));
  // The stored failure is handed out only now, when f12 is the next file to open.
  auto r = archive_sink_write(*sink, bytes("12"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, carrivo::platform::IoKind::AlreadyExists);
  EXPECT_EQ(read(t.root() / "i0" / "f12"), "old");
}
