/*
 * Builds small folder trees on disk, packs them, runs the archive writer over the items with a
 * callback as its sink, and checks the returned manifest against the bytes that arrived. The order
 * of steps matters: packing fixes the sizes that the writer later compares with, so a test changes
 * the tree after packing and before writing. A change in the middle of a read is made from inside
 * the write callback, the one point where a test gets control while the writer runs.
 */
#include "core/pack/archive_writer.hpp"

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

// The callback from writer() holds a pointer to this object, so the sink must stay in place and
// outlive it. The count of calls lets a test tell one whole write from several blocks, which the
// joined bytes would hide.
struct MemorySink {
  std::string bytes;
  std::size_t writes = 0;
  ArchiveWrite writer() {
    return [this](std::span<const std::uint8_t> b) -> platform::IoStatus {
      bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
      ++writes;
      return {};
    };
  }
};

// `rel` serves both as the path below the tree and as the item's name. Sizes and times are taken
// now, so changes to the tree after this call are what the writer meets as changed files.
PackedItem packed(const TempTree& t, std::string_view rel) {
  auto item = pack_folder(t.path(rel), rel, default_scan_options());
  EXPECT_TRUE(item);
  return std::move(*item);
}

// Every kept file's bytes, found through off and size, equal the file on disk.
void expect_bytes_match(const manifest::Manifest& m, const std::string& archive,
                        const std::vector<fs::Path>& sources) {
  // The offset the next file must have. It runs on from item to item, so a gap, an overlap or a
  // wrong order shows up at the first file concerned.
  std::uint64_t next = 0;
  // Sources are paired with items by index, so the caller lists them in the order the items were
  // written, with a folder packed twice named twice.
  ASSERT_EQ(m.items.size(), sources.size());
  for (std::size_t i = 0; i < m.items.size(); ++i) {
    std::uint64_t item_size = 0;
    for (const Entry& e : m.items[i].entries) {
      // Folders and links own no bytes and leave the running offset where it is.
      if (e.t != EntryKind::File) continue;
      ASSERT_TRUE(e.off && e.size) << e.p;
      EXPECT_EQ(*e.off, next) << e.p;
      next += *e.size;
      item_size += *e.size;
      auto disk = fs::read_file(sources[i] / fs::path_from_utf8(e.p));
      ASSERT_TRUE(disk) << e.p;
      EXPECT_TRUE(archive.compare(*e.off, *e.size, *disk) == 0) << e.p;
    }
    EXPECT_EQ(m.items[i].size, item_size);
  }
  // Comparing the sink's length as well catches trailing bytes that no entry describes.
  EXPECT_EQ(m.archive_len, next);
  EXPECT_EQ(archive.size(), next);
}

TEST(ArchiveWriter, FilesLieBackToBackAcrossItems) {
  CARRIVO_SKIP_UNDER_WINE("wine reports symbolic links as created and creates nothing");
  TempTree t("archive");
  t.file("one/a", "alpha");
  t.file("one/empty");
  t.file("one/sub/z", std::string(100000, 'z'));
  t.link("one/link", "a");
  t.file("two/b", "beta");
  std::vector<PackedItem> items;
  // The same folder goes in twice to show that equal items are not merged: each gets its own id
  // and its own copy of the bytes.
  items.push_back(packed(t, "one"));
  items.push_back(packed(t, "one"));
  items.push_back(packed(t, "two"));
  MemorySink sink;
  auto m = write_archive_to(std::move(items), {}, sink.writer());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->v, 1u);
  EXPECT_EQ(m->tool, "carrivo 0.1.0");
  EXPECT_EQ(m->source_os, "windows");
  // The chunk count is not known yet; it is handed over only when the stream is finished, and goes
  // into the manifest as that is serialized.
  EXPECT_EQ(m->data_chunks, 0u);
  EXPECT_EQ(m->created.size(), 20u);
  ASSERT_EQ(m->items.size(), 3u);
  EXPECT_EQ(m->items[0].id, "i0");
  EXPECT_EQ(m->items[1].id, "i1");
  EXPECT_EQ(m->items[2].id, "i2");
  EXPECT_EQ(m->items[1].name, "one");
  EXPECT_EQ(m->items[0].kind, "folder");
  // The empty file starts where the next file starts.
  const auto& e0 = m->items[0].entries;
  // Sorted by path: a, empty, link, sub, sub/z. The folder "sub" has its own entry, which is why
  // the file below it is at index 4.
  ASSERT_EQ(e0.size(), 5u);
  EXPECT_EQ(e0[0].p, "a");
  EXPECT_EQ(e0[0].off, 0u);
  EXPECT_EQ(e0[1].p, "empty");
  EXPECT_EQ(e0[1].off, 5u);
  EXPECT_EQ(e0[1].size, 0u);
  EXPECT_EQ(e0[2].p, "link");
  EXPECT_FALSE(e0[2].off.has_value());
  EXPECT_EQ(e0[4].p, "sub/z");
  // "alpha" fills offsets 0 to 4 and the empty file adds nothing, so this file starts at 5 too.
  EXPECT_EQ(e0[4].off, 5u);
  EXPECT_EQ(e0[4].mode, 0644u);
  expect_bytes_match(*m, sink.bytes, {t.path("one"), t.path("one"), t.path("two")});
  EXPECT_EQ(m->archive_len, 2 * (5 + 100000) + 4u);
}

TEST(ArchiveWriter, SmallFilesThatChangedAreDropped) {
  TempTree t("archive");
  t.file("d/grew", "12345");
  t.file("d/shrank", "12345");
  t.file("d/gone", "12345");
  t.file("d/same", "12345");
  t.dir("d/folder");
  PackedItem item = packed(t, "d");
  // The entries still say 5 bytes for each file, so these now differ from what was packed: 9 bytes
  // here and 2 below.
  t.file("d/grew", "123456789");
  t.file("d/shrank", "12");
  ASSERT_TRUE(fs::remove_file(t.path("d/gone")));
  MemorySink sink;
  std::vector<PackedItem> items;
  items.push_back(std::move(item));
  auto m = write_archive_to(std::move(items), {}, sink.writer());
  ASSERT_TRUE(m);
  const auto& it = m->items[0];
  Strings ps;
  for (const auto& e : it.entries) ps.push_back(e.p);
  EXPECT_EQ(ps, (Strings{"folder", "same"}));
  // Warnings come in entry order: gone, grew, shrank. The grown file has 9 bytes, yet the text
  // says 6+, one more than expected: it is a lower bound and not the new size.
  EXPECT_EQ(it.warnings, (Strings{
                             "unreadable file gone: " + carrivo::test::not_found_text(),
                             "dropped grew: size changed during read (expected 5 bytes, read 6+)",
                             "dropped shrank: size changed during read (expected 5 bytes, read 2)",
                         }));
  EXPECT_EQ(it.size, 5u);
  EXPECT_EQ(sink.bytes, "12345");
  EXPECT_EQ(m->archive_len, 5u);
}

TEST(ArchiveWriter, LargeFilesThatChangeWhileReadKeepWhatWasCaptured) {
  TempTree t("archive");
  // This is 36700177 bytes: 35 full read blocks and a tail of 17, over the whole-read limit, so
  // the file is streamed.
  const std::uint64_t big = kWholeReadLimit + 3 * kReadBlock + 17;
  const std::string content(big, 'x');
  t.file("d/a-grows", content);
  t.file("d/b-shrinks", content);
  t.file("d/c-steady", content);
  PackedItem item = packed(t, "d");
  // The file changes after its first block has gone into the archive: during the read.
  std::size_t calls = 0;
  std::uint64_t total = 0;
  ArchiveWrite write = [&](std::span<const std::uint8_t> b) -> platform::IoStatus {
    total += b.size();
    // The 10 added bytes must stay out of the archive: the entry keeps the packed size and only a
    // warning tells of the growth.
    if (++calls == 1) {
      auto f = fs::File::open(t.path("d/a-grows"), fs::OpenMode::ReadWrite);
      EXPECT_TRUE(f);
      EXPECT_TRUE(f->truncate(big + 10));
    }
    // The total is exactly this once a-grows is through and the first block of b-shrinks has
    // arrived. The cut lies ahead of the read position, so one more full block and 5 bytes can
    // still be read.
    if (total == big + kReadBlock) {
      auto f = fs::File::open(t.path("d/b-shrinks"), fs::OpenMode::ReadWrite);
      EXPECT_TRUE(f);
      EXPECT_TRUE(f->truncate(2 * kReadBlock + 5));
    }
    EXPECT_LE(b.size(), kReadBlock);
    return {};
  };
  std::vector<PackedItem> items;
  items.push_back(std::move(item));
  auto m = write_archive_to(std::move(items), {}, write);
  ASSERT_TRUE(m);
  const auto& it = m->items[0];
  ASSERT_EQ(it.entries.size(), 3u);
  EXPECT_EQ(it.entries[0].size, big);
  EXPECT_EQ(it.entries[1].off, big);
  EXPECT_EQ(it.entries[1].size, 2 * kReadBlock + 5);
  // The offset follows from the bytes captured of b-shrinks, 2097157, and not from its packed
  // size; otherwise the offsets of all later files would be wrong.
  EXPECT_EQ(it.entries[2].off, big + 2 * kReadBlock + 5);
  EXPECT_EQ(it.entries[2].size, big);
  EXPECT_EQ(it.warnings,
            (Strings{
                fmt::format("a-grows: changed while being read, captured first {} bytes", big),
                fmt::format("b-shrinks: partial capture ({} of {} bytes)", 2 * kReadBlock + 5, big),
            }));
  EXPECT_EQ(m->archive_len, total);
  EXPECT_EQ(it.size, total);
}

TEST(ArchiveWriter, WholeReadsReachTheWriterInOnePieceAndEmptiedItemsStay) {
  CARRIVO_SKIP_UNDER_WINE("wine reports symbolic links as created and creates nothing");
  TempTree t("archive");
  // Several read blocks long, but under the whole-read limit: read whole, written once.
  const std::string content(3 * kReadBlock + 5, 'w');
  t.file("big/f", content);
  t.file("emptied/sub/gone", "x");
  t.link("emptied/l", "sub/gone");
  std::vector<PackedItem> items;
  items.push_back(packed(t, "big"));
  items.push_back(packed(t, "emptied"));
  ASSERT_TRUE(fs::remove_file(t.path("emptied/sub/gone")));
  MemorySink sink;
  auto m = write_archive_to(std::move(items), {}, sink.writer());
  ASSERT_TRUE(m);
  // The vanished file causes no call at all, not even one with an empty span.
  EXPECT_EQ(sink.writes, 1u);
  EXPECT_EQ(sink.bytes, content);
  // The item whose only file vanished keeps its id, its folder and its link, with size 0.
  const auto& it = m->items[1];
  EXPECT_EQ(it.id, "i1");
  Strings ps;
  for (const auto& e : it.entries) ps.push_back(e.p);
  EXPECT_EQ(ps, (Strings{"l", "sub"}));
  EXPECT_EQ(it.size, 0u);
  EXPECT_EQ(it.warnings, (Strings{"unreadable file sub/gone: " + carrivo::test::not_found_text()}));
  EXPECT_EQ(m->archive_len, content.size());
}

TEST(ArchiveWriter, WriteFailureAndCancellationEndTheRun) {
  TempTree t("archive");
  t.file("d/a", "alpha");
  t.file("d/b", "beta");
  {
    std::vector<PackedItem> items;
    items.push_back(packed(t, "d"));
    // A sink that fails ends the run with an error, unlike a source file that cannot be read,
    // which costs a warning and its entry.
    auto m = write_archive_to(std::move(items), {}, [](std::span<const std::uint8_t>) -> platform::IoStatus {
      return std::unexpected(platform::IoError::of_kind(platform::IoKind::StorageFull, "disk full"));
    });
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "io error: disk full");
  }
  {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    ScanOptions options;
    options.cancel = flag;
    std::vector<PackedItem> items;
    items.push_back(packed(t, "d"));
    MemorySink sink;
    ArchiveWrite write = [&](std::span<const std::uint8_t> b) -> platform::IoStatus {
      // The flag goes up while "alpha" is being written, and that write still succeeds. The writer
      // has to notice it before the bytes of d/b, so the sink ends with "alpha" alone.
      flag->store(true);
      return sink.writer()(b);
    };
    auto m = write_archive_to(std::move(items), options, write);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "cancelled");
    EXPECT_EQ(sink.bytes, "alpha");
  }
  {
    // An item without files needs no check at all: folders and links are never opened.
    auto flag = std::make_shared<std::atomic<bool>>(true);
    ScanOptions options;
    options.cancel = flag;
    // Built by hand, since pack_folder with the flag already set would return cancelled before the
    // writer could run.
    PackedItem only_links;
    Entry l;
    l.t = EntryKind::Link;
    l.p = "l";
    l.target = "x";
    only_links.entries.push_back(l);
    only_links.source = t.path("missing");
    std::vector<PackedItem> items;
    items.push_back(std::move(only_links));
    MemorySink sink;
    auto m = write_archive_to(std::move(items), options, sink.writer());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->items[0].entries.size(), 1u);
    EXPECT_EQ(m->items[0].size, 0u);
  }
}

}  // namespace
}  // namespace carrivo::pack
