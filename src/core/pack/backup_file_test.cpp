// A folder tree becomes a complete backup file on disk: packed, written through the stream writer,
// then opened and decrypted with the stream reader, and every entry checked against the tree.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/manifest/manifest.hpp"
#include "core/pack/archive_writer.hpp"
#include "core/stream/reader.hpp"
#include "core/stream/sink.hpp"
#include "core/stream/source.hpp"
#include "core/stream/writer.hpp"
#include "support/pseudo_random.hpp"
#include "support/skip.hpp"
#include "support/temp_tree.hpp"

namespace carrivo::pack {
namespace {

using manifest::Entry;
using manifest::EntryKind;
using testing::TempTree;
using Strings = std::vector<std::string>;

// Writer and reader each call this for themselves, so the keys must come out the same every time.
// The two keys differ in every byte (0 to 31 against 0xA0 to 0xBF), so swapping them could not go
// unnoticed.
stream::StreamKeys test_keys() {
  stream::StreamKeys k;
  for (std::size_t i = 0; i < 32; ++i) {
    k.data_key.data()[i] = static_cast<std::uint8_t>(i);
    k.manifest_key.data()[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  return k;
}

// The same length and seed must give the same text again, since expected contents are rebuilt with
// a second call instead of being stored.
std::string pattern(std::size_t n, unsigned seed) { return carrivo::testing::pseudo_random_text(n, seed); }

TEST(BackupFile, TreeRoundTripsThroughTheStream) {
  CARRIVO_SKIP_UNDER_WINE("wine reports symbolic links as created and creates nothing");
  TempTree t("backup");
  // At 34603131 bytes the file is above the whole-read limit, so it is streamed and can be cut
  // short between two blocks.
  const std::uint64_t big = kWholeReadLimit + kReadBlock + 123;
  t.file("work/readme.md", "# readme\n");
  t.file("work/empty-one");
  t.file("work/src/empty-two");
  t.file("work/src/deep/er/code.cpp", pattern(70000, 1));
  t.file("work/src/deep/build/obj.o", "skipped at depth");
  t.file("work/src/deep/er/build/also.o", "skipped too");
  t.file("work/big.bin", pattern(big, 2));
  t.file("work/grows.txt", "0123456789");
  t.file("work/vanishes.txt", "here now");
  t.file("work/locked.txt", "no access");
  // The byte 0xff never occurs in valid UTF-8, so the walk leaves this file out with a warning.
  t.file(
      "work/odd\xff"
      "name",
      "skipped");
  t.link("work/link-to-readme", "readme.md");
  t.link("work/dangling", "does/not/exist");
  t.file("build/root-named-like-a-skip.txt", "kept: the root is never skipped");
  t.file("home/.config/git/config", "[user]\n");
  t.file("home/.bashrc", "alias ll='ls -l'\n");

  const ScanOptions options = default_scan_options();
  std::vector<PackedItem> items;
  auto work = pack_folder(t.path("work"), "work", options);
  ASSERT_TRUE(work);
  items.push_back(std::move(*work));
  auto build = pack_folder(t.path("build"), "build", options);
  ASSERT_TRUE(build);
  items.push_back(std::move(*build));
  // Two of the four listed files do not exist. pack_files passes over missing paths silently,
  // which is why this item is expected to have no warnings.
  auto configs =
      pack_files(t.path("home"), {".bashrc", ".profile", ".config/git/config", ".config/git/ignore"},
                 "configs/shell", "config", false, options);
  ASSERT_TRUE(configs);
  items.push_back(std::move(*configs));

  // Changes between the scan and the read.
  t.file("work/grows.txt", "0123456789 and more");
  ASSERT_TRUE(fs::remove_file(t.path("work/vanishes.txt")));
  ASSERT_TRUE(fs::set_mode(t.path("work/locked.txt"), 0));
  // Mode 0 does not stop every user from reading; root, for one, still can. The test therefore
  // tries it and adapts the expected entries and warnings to the result.
  const bool locked_unreadable = !fs::File::open(t.path("work/locked.txt"), fs::OpenMode::Read);

  // The backup lies beside the packed folders and not inside one of them, so it cannot become part
  // of its own contents.
  const fs::Path backup_path = t.path("backup.cvbk");
  auto out = fs::File::open(backup_path, fs::OpenMode::CreateNew);
  ASSERT_TRUE(out);
  stream::FileSink sink(std::move(*out));
  auto writer = stream::create_stream_writer(sink, test_keys());
  ASSERT_TRUE(writer);
  // The big file shrinks while it is being read: after its first block reached the archive.
  std::uint64_t written = 0;
  bool shrunk = false;
  auto m = write_archive_to(std::move(items), options, [&](std::span<const std::uint8_t> b) {
    written += b.size();
    // big.bin sorts first in the first item, so the first full block written is its own. The flag
    // keeps the cut to one time, as the condition on the total stays true from then on.
    if (!shrunk && written >= kReadBlock) {
      auto f = fs::File::open(t.path("work/big.bin"), fs::OpenMode::ReadWrite);
      EXPECT_TRUE(f && f->truncate(big - 1000));
      shrunk = true;
    }
    return writer->write_archive_bytes(b);
  });
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE(shrunk);
  std::uint32_t chunks_seen = 0;
  // The chunk count and the archive length are final only at this point, so the manifest is
  // serialized inside the callback and not before.
  auto finished = stream::finish_stream(
      std::move(*writer),
      [&](std::uint32_t chunks, std::uint64_t len) -> stream::ManifestResult {
        chunks_seen = chunks;
        // The stream's own byte count has to agree with the manifest's, which the archive writer
        // worked out separately.
        EXPECT_EQ(len, m->archive_len);
        auto json = manifest::serialize_manifest(*m, chunks, len);
        if (!json) return std::unexpected(json.error());
        return std::string(json->begin(), json->end());
      });
  ASSERT_TRUE(finished);
  // The file is read back by its path while the sink still exists, so its bytes must have left the
  // sink first.
  ASSERT_TRUE(sink.flush());
  // Changing the mode leaves the modification time alone, so the time comparison below still holds
  // if this file was archived.
  ASSERT_TRUE(fs::set_mode(t.path("work/locked.txt"), 0644));

  // Read it back from disk.
  auto file_bytes = fs::read_file(backup_path);
  ASSERT_TRUE(file_bytes);
  stream::MemorySource source(
      {reinterpret_cast<const std::uint8_t*>(file_bytes->data()), file_bytes->size()});
  auto opened = stream::open_backup_stream(source, test_keys());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->data_chunk_count, chunks_seen);
  auto parsed = manifest::parse_manifest_json(opened->manifest_json);
  ASSERT_TRUE(parsed);
  stream::MemorySink archive_sink;
  // From here on the length comes from the parsed manifest and not from `m`, as a restore would
  // have nothing but the file and the keys.
  ASSERT_TRUE(stream::read_data_stream(source, test_keys(), *opened, parsed->archive_len, archive_sink));
  const auto& archive = archive_sink.bytes();
  ASSERT_EQ(archive.size(), parsed->archive_len);

  ASSERT_EQ(parsed->items.size(), 3u);
  EXPECT_EQ(parsed->data_chunks, chunks_seen);
  const std::vector<fs::Path> roots = {t.path("work"), t.path("build"), t.path("home")};
  // Carried across all three items, since the archive is one run of bytes and offsets do not
  // restart with an item.
  std::uint64_t next = 0;
  std::vector<Strings> paths(3);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& item = parsed->items[i];
    EXPECT_EQ(item.id, fmt::format("i{}", i));
    std::uint64_t size = 0;
    for (const Entry& e : item.entries) {
      paths[i].push_back(e.p);
      // The link itself is compared and not what it points to; "dangling" has a target that does
      // not exist and must still match.
      if (e.t == EntryKind::Link) {
        auto target = fs::read_link(roots[i] / fs::path_from_utf8(e.p));
        ASSERT_TRUE(target);
        EXPECT_EQ(e.target, *target);
        continue;
      }
      auto st = fs::symlink_status(roots[i] / fs::path_from_utf8(e.p));
      ASSERT_TRUE(st) << e.p;
      if (e.t == EntryKind::Folder) {
        EXPECT_EQ(st->type, fs::EntryType::Folder) << e.p;
        continue;
      }
      // An entry without an offset fails here as well, because an empty optional never equals a
      // number.
      ASSERT_EQ(e.off, next) << e.p;
      ASSERT_TRUE(e.size) << e.p;
      // The scan's time; big.bin changed since.
      if (e.p != "big.bin") {
        EXPECT_EQ(e.mtime, st->mtime) << e.p;
      }
      next += *e.size;
      size += *e.size;
      auto disk = fs::read_file(roots[i] / fs::path_from_utf8(e.p));
      ASSERT_TRUE(disk) << e.p;
      // This has to come before the comparison of bytes, which reads *e.size bytes from the disk
      // copy and would run past its end if that were shorter.
      ASSERT_LE(*e.size, disk->size()) << e.p;
      EXPECT_EQ(std::memcmp(archive.data() + *e.off, disk->data(), *e.size), 0) << e.p;
    }
    EXPECT_EQ(item.size, size);
  }
  EXPECT_EQ(next, parsed->archive_len);

  // The list is in sorted order, and "locked.txt" falls between "link-to-readme" and "readme.md",
  // so it is added here and not at the end.
  Strings work_paths = {"big.bin", "dangling", "empty-one", "link-to-readme"};
  if (!locked_unreadable) work_paths.push_back("locked.txt");
  for (const char* p :
       {"readme.md", "src", "src/deep", "src/deep/er", "src/deep/er/code.cpp", "src/empty-two"})
    work_paths.push_back(p);
  EXPECT_EQ(paths[0], work_paths);
  EXPECT_EQ(paths[1], (Strings{"root-named-like-a-skip.txt"}));
  // Only the two files were listed; their parent folders .config and .config/git were recorded on
  // the way to them.
  EXPECT_EQ(paths[2], (Strings{".bashrc", ".config", ".config/git", ".config/git/config"}));

  // These three come from the walk, sorted by build_item. The bytes ef bf bd are U+FFFD in UTF-8,
  // which takes the place of the invalid 0xff; "." stands for the root of the item.
  Strings warnings = {
      "skipped directory src/deep/build",
      "skipped directory src/deep/er/build",
      "skipped non-UTF-8 name in .: odd\xef\xbf\xbdname",
  };
  // Added by the writer in entry order, after the sorted pack warnings.
  warnings.push_back(fmt::format("big.bin: partial capture ({} of {} bytes)", big - 1000, big));
  // The file has 19 bytes by now, but the message gives only the lower bound of one more than
  // expected.
  warnings.push_back("dropped grows.txt: size changed during read (expected 10 bytes, read 11+)");
  if (locked_unreadable) warnings.push_back("unreadable file locked.txt: Permission denied (os error 13)");
  warnings.push_back("unreadable file vanishes.txt: " + carrivo::test::not_found_text());
  EXPECT_EQ(parsed->items[0].warnings, warnings);
  EXPECT_TRUE(parsed->items[1].warnings.empty());
  EXPECT_TRUE(parsed->items[2].warnings.empty());
  EXPECT_EQ(parsed->items[2].kind, "config");
  EXPECT_EQ(parsed->items[2].name, "configs/shell");
}

// Runs the overload that takes the stream writer itself, where the test above passes a callback
// around it.
TEST(BackupFile, WriteArchiveFeedsTheStreamWriter) {
  TempTree t("backup");
  t.file("d/a.txt", "alpha");
  t.file("d/sub/b.bin", pattern(300000, 3));
  const ScanOptions options = default_scan_options();
  auto item = pack_folder(t.path("d"), "d", options);
  ASSERT_TRUE(item);
  std::vector<PackedItem> items;
  items.push_back(std::move(*item));
  stream::MemorySink file;
  auto writer = stream::create_stream_writer(file, test_keys());
  ASSERT_TRUE(writer);
  auto m = write_archive(std::move(items), options, *writer);
  ASSERT_TRUE(m);
  // Asked before finish_stream, which takes the writer by move.
  EXPECT_EQ(writer->archive_len(), m->archive_len);
  ASSERT_TRUE(stream::finish_stream(
      std::move(*writer),
      [&](std::uint32_t chunks, std::uint64_t len) -> stream::ManifestResult {
        auto json = manifest::serialize_manifest(*m, chunks, len);
        if (!json) return std::unexpected(json.error());
        return std::string(json->begin(), json->end());
      }));
  stream::MemorySource source(file.bytes());
  auto opened = stream::open_backup_stream(source, test_keys());
  ASSERT_TRUE(opened);
  stream::MemorySink archive;
  ASSERT_TRUE(stream::read_data_stream(source, test_keys(), *opened, m->archive_len, archive));
  // Entry order puts a.txt before sub/b.bin, so the archive is simply the two contents joined.
  const std::string expected = "alpha" + pattern(300000, 3);
  ASSERT_EQ(archive.bytes().size(), expected.size());
  EXPECT_EQ(std::memcmp(archive.bytes().data(), expected.data(), expected.size()), 0);
}

}  // namespace
}  // namespace carrivo::pack
