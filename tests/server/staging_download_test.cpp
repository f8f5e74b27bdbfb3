// The restore's download against a real carrivo-server: a packed folder staged byte for byte, the
// exact ranged requests of a read, the restart after the stored backup changed, the replies of a
// misbehaving server, and hostile manifests that must never write outside the staging folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/client/fetch_with_restart.hpp"
#include "core/code/code.hpp"
#include "core/kdf/kdf.hpp"
#include "core/manifest/manifest.hpp"
#include "core/restore/stage/download.hpp"
#include "core/restore/stage/stage_backup.hpp"
#include "core/restore/stage/staging_folder.hpp"
#include "core/stream/format.hpp"
#include "support/manifest_entries.hpp"
#include "support/pseudo_random.hpp"
#include "support/server_process.hpp"
#include "support/stored_backup.hpp"
#include "support/temp_tree.hpp"

namespace carrivo {
namespace {

namespace fs = platform::fs;
using client::ServerClient;
using restore::RestoreError;
using restore::stage::DownloadProgress;
using restore::stage::StagingSkip;
using testing::dir_entry;
using testing::file_entry;
using testing::link_entry;
using testing::ServerProcess;
using testing::TempTree;
using testing::tree_of;

// Gates the permission-bit checks: the mode expectations of 0600 and 0700 run only where the
// preferred path separator is '/'.
constexpr bool kPosix = fs::Path::preferred_separator == '/';

// The keys of one known code, derived once.
const kdf::Keys& known_keys() {
  // A function-local static, so the derivation runs on the first call, and the returned reference
  // stays valid for every test that keeps it.
  static const kdf::Keys keys = testing::keys_of_code("7K3M-Q9WD-2HXT-A4VB");
  return keys;
}

// Tests rely on equal arguments giving equal text: they call this again with the same size and
// seed to get the expected content of a staged file, instead of keeping a copy.
std::string pattern(std::size_t n, unsigned seed) { return testing::pseudo_random_text(n, seed); }

// A view without ownership: the string has to outlive the span. Passing a literal, as in
// as_bytes("x"), makes a temporary string that lasts only to the end of the full expression, so
// such a span must not be stored.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}


// Where the parts of a stored backup lie, taken from its trailer. Sealed data ends at
// manifest_offset, so expected_ranges can compute each request from these numbers without opening
// the backup.
struct StoredLayout {
  std::uint64_t size = 0;
  std::uint64_t manifest_offset = 0;
  std::uint64_t manifest_len = 0;
  std::uint32_t chunks = 0;
};

StoredLayout layout_of(const std::vector<std::uint8_t>& file) {
  // The trailer is the last TRAILER_LEN bytes, and the total size goes in beside it. The file has
  // to be at least that long, because last() on a shorter span is undefined.
  auto t = stream::parse_trailer(std::span(file).last(stream::TRAILER_LEN), file.size());
  EXPECT_TRUE(t);
  return {file.size(), t->manifest_offset, t->manifest_len, t->data_chunk_count};
}

// The ranged requests a pass sends, as the server logged them.
std::vector<std::string> expected_ranges(const StoredLayout& l, bool with_data) {
  // The end of the file is asked for twice: first as a suffix, which needs no known size, then by
  // absolute position. Both ends of a range are inclusive, hence each -1: a file of 1000 bytes
  // gives bytes=952-999, which is 48 bytes.
  std::vector<std::string> r{
      "bytes=-48", "bytes=0-31", fmt::format("bytes={}-{}", l.size - 48, l.size - 1),
      fmt::format("bytes={}-{}", l.manifest_offset, l.manifest_offset + l.manifest_len - 1)};
  if (!with_data) return r;
  // A pass that goes on to the data reads the 32-byte header once more, so five requests come
  // before the first data window. The fault tests count on this number in their "skip" values.
  r.push_back("bytes=0-31");
  // Data is read in windows of four sealed chunks, starting right after the header. Ten chunks
  // give three windows, of four, four and two chunks.
  for (std::uint64_t at = 32; at < l.manifest_offset; at += 4 * stream::SEALED_CHUNK_SIZE) {
    // Caps the last window at the manifest's start; without it the range would run on into the
    // manifest.
    const std::uint64_t n = std::min<std::uint64_t>(l.manifest_offset - at, 4 * stream::SEALED_CHUNK_SIZE);
    r.push_back(fmt::format("bytes={}-{}", at, at + n - 1));
  }
  return r;
}

// GoogleTest builds a new fixture for each test, so every test has its own server, client and
// temporary tree, and no stored backup, fault or logged request carries over to the next one.
class StagingDownload : public ::testing::Test {
 protected:
  StagingDownload() : client_(testing::test_client(server_.base_url())), t_("stage-dl") {}

  fs::Path base() const { return t_.path("base/carrivo-staging"); }

  // What is left in the staging base: nothing after a failed staging.
  std::set<std::string> leftovers() const { return tree_of(base()); }

  // Runs stage_backup into base(), with two optional observers: events records the progress, and
  // also lets a test act in the middle of a download. With neither given, the callback handed on
  // is an empty one.
  std::expected<restore::stage::StagedBackup, RestoreError> stage(
      const kdf::Keys& keys, std::vector<DownloadProgress>* events = nullptr,
      std::function<void(const DownloadProgress&)> also = {}) {
    restore::stage::ProgressCallback cb;
    if (events || also) {
      cb = [events, also](const DownloadProgress& p) {
        // Recorded before the hook runs, so the list already holds the event that a hook reacts
        // to.
        if (events) events->push_back(p);
        if (also) also(p);
      };
    }
    return restore::stage::stage_backup(client_, keys, base(), cb);
  }

  // A backup file of several data windows: a 9 MiB incompressible file and a few small ones.
  std::vector<std::uint8_t> multi_window_backup(const kdf::Keys& keys, unsigned seed) {
    // One source folder per seed keeps two versions packed in the same test apart. Packing a seed
    // again writes the same contents to the same folder.
    const std::string tag = fmt::format("src{}", seed);
    t_.file(tag + "/big.bin", pattern(9u << 20, seed));
    // The seed in the text shows which version was staged: seed 5 gives "version 5".
    t_.file(tag + "/small.txt", fmt::format("version {}\n", seed));
    // A single item, which the tests find in staging under the id i0; "work" is its name, not its
    // folder there.
    return testing::pack_backup(keys, {{t_.path(tag), "work"}});
  }

  // The order of these members matters: client_ is built from server_.base_url(), so server_ has
  // to be declared first. Destruction runs the other way round, and the client goes before the
  // server.
  ServerProcess server_;
  ServerClient client_;
  TempTree t_;
};

// Packs two sources, stages them and walks the returned manifest to build the exact set of paths
// that staging should hold. Comparing whole sets finds extra files as well as missing ones.
TEST_F(StagingDownload, APackedFolderIsStagedByteForByte) {
  t_.file("src/readme.md", "# readme\n");
  t_.file("src/empty");
  t_.file("src/deep/er/empty-too");
  t_.file("src/deep/er/code.cpp", pattern(70000, 1));
  // Large enough for many progress events. The file sizes add up to 9 + 70000 + 3145728 + 11 =
  // 3215748 bytes, and at no more than 262144 bytes per step that takes at least 13 steps.
  t_.file("src/big.bin", pattern(3u << 20, 2));
  t_.dir("src/empty-folder/inner");
  t_.link("src/link-to-readme", "readme.md");
  t_.link("src/dangling", "no/such/thing");
  t_.file("other/notes.txt", "second item");
  const kdf::Keys& keys = known_keys();
  const auto file =
      testing::pack_backup(keys, {{t_.path("src"), "work"}, {t_.path("other"), "configs/notes"}});
  testing::upload_backup(client_, keys, file);

  std::vector<DownloadProgress> events;
  auto staged = stage(keys, &events);
  ASSERT_TRUE(staged) << staged.error().message();
  const restore::stage::StagedBackup& s = *staged;
  EXPECT_EQ(s.folder.parent_path(), base());
  ASSERT_EQ(s.manifest.items.size(), 2u);

  // Every file's bytes, every folder, and nothing else; links are never created in staging.
  std::set<std::string> expected;
  // In the order of the items given to pack_backup, because roots[i] is paired with manifest item
  // i below.
  const std::vector<fs::Path> roots{t_.path("src"), t_.path("other")};
  for (std::size_t i = 0; i < s.manifest.items.size(); ++i) {
    const manifest::Item& item = s.manifest.items[i];
    expected.insert(item.id + "/");
    for (const manifest::Entry& e : item.entries) {
      const fs::Path staged_path = s.folder / item.id / fs::path_from_utf8(e.p);
      // A link adds nothing to the expected set, so one created in staging would also fail the
      // comparison of the trees.
      if (e.t == manifest::EntryKind::Link) {
        EXPECT_TRUE(fs::is_missing(staged_path)) << e.p;
        continue;
      }
      std::string rel = item.id + "/" + e.p;
      // Adds every parent folder, whether or not the manifest lists it as an entry:
      // i0/deep/er/code.cpp adds i0/, i0/deep/ and i0/deep/er/. The set absorbs repeats.
      for (std::size_t at = rel.find('/'); at != std::string::npos; at = rel.find('/', at + 1))
        expected.insert(rel.substr(0, at + 1));
      if (e.t == manifest::EntryKind::Folder) {
        expected.insert(rel + "/");
        continue;
      }
      expected.insert(rel);
      auto got = fs::read_file(staged_path);
      auto want = fs::read_file(roots[i] / fs::path_from_utf8(e.p));
      ASSERT_TRUE(got && want) << e.p;
      EXPECT_TRUE(*got == *want) << e.p;
      // The mask 0777 keeps the permission bits and drops the file type. Staged files must be
      // readable and writable by their owner only, whatever mode the source had.
      if (kPosix) {
        EXPECT_EQ(fs::symlink_status(staged_path)->mode & 0777, 0600u) << e.p;
      }
    }
  }
  EXPECT_EQ(tree_of(s.folder), expected);
  EXPECT_TRUE(expected.contains("i0/empty-folder/inner/"));
  EXPECT_TRUE(expected.contains("i0/deep/er/empty-too"));
  EXPECT_TRUE(s.skipped.empty());
  // Where links cannot be made (wine reports success and makes none), the folder has none to note.
  std::vector<StagingSkip> notes;
  if (!fs::is_missing(t_.path("src/dangling")))
    notes.push_back({"i0", "dangling", "symlink not restored in staging (target no/such/thing)"});
  if (!fs::is_missing(t_.path("src/link-to-readme")))
    notes.push_back({"i0", "link-to-readme", "symlink not restored in staging (target readme.md)"});
  // Compared in order, so dangling has to come before link-to-readme. A link that is left out
  // appears here as a note, while s.skipped stays empty.
  EXPECT_EQ(s.skips, notes);
  if (kPosix) {
    EXPECT_EQ(fs::symlink_status(base())->mode & 0777, 0700u);
    EXPECT_EQ(fs::symlink_status(s.folder)->mode & 0777, 0700u);
  }

  // Progress: the manifest first, then the archive from 0 to its length in blocks of at most 256 KiB.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], DownloadProgress::reading_manifest());
  EXPECT_EQ(events[1], DownloadProgress::data(0, s.manifest.archive_len));
  for (std::size_t i = 2; i < events.size(); ++i) {
    EXPECT_TRUE(events[i].receiving);
    EXPECT_EQ(events[i].total, s.manifest.archive_len);
    // Strictly greater: each event has to report new bytes, so a repeated or falling count fails.
    EXPECT_GT(events[i].done, events[i - 1].done);
    EXPECT_LE(events[i].done - events[i - 1].done, 262144u);
  }
  EXPECT_EQ(events.back().done, s.manifest.archive_len);
  (void)fs::remove_all(s.folder);
}

// Compares the server's own log with computed ranges for three readers: the manifest alone, the
// self-check and the download into staging. The lists are compared in order, so a request that is
// added, dropped or moved fails the test.
TEST_F(StagingDownload, ReadsSendExactlyTheirRequests) {
  const kdf::Keys& keys = known_keys();
  const auto file = multi_window_backup(keys, 3);
  testing::upload_backup(client_, keys, file);
  const StoredLayout layout = layout_of(file);
  // Nine chunks are the least that need three windows of four (4 + 4 + 1). With fewer, the test
  // would not cover a middle window.
  ASSERT_GT(layout.chunks, 8u);  // three data windows
  const stream::StreamKeys sk = stream::stream_keys(keys);

  // Cleared before each read, so that the log holds the requests of that read alone.
  server_.clear_requests();
  auto opened = client::fetch_stored_manifest(client_, keys.lookup_id, sk);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(server_.read_ranges(), expected_ranges(layout, false));
  auto m = manifest::parse_manifest_json(opened->manifest_json);
  ASSERT_TRUE(m);

  server_.clear_requests();
  auto archive = client::selfcheck_remote_read(client_, keys.lookup_id, sk, m->archive_len);
  ASSERT_TRUE(archive) << archive.error().message();
  EXPECT_EQ(archive->size(), m->archive_len);
  const auto full = expected_ranges(layout, true);
  // Cross-checks the helper: four requests for the manifest, one for the repeated header, and the
  // chunk count divided by four and rounded up. Nine to twelve chunks give 5 + 3 = 8.
  EXPECT_EQ(full.size(), 5 + (layout.chunks + 3) / 4);
  EXPECT_EQ(server_.read_ranges(), full);

  // The download into staging reads the same way.
  server_.clear_requests();
  auto staged = stage(keys);
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(server_.read_ranges(), full);
  (void)fs::remove_all(staged->folder);
}

TEST_F(StagingDownload, ABackupReplacedOnceIsDownloadedAgain) {
  const kdf::Keys& keys = known_keys();
  testing::upload_backup(client_, keys, multi_window_backup(keys, 4));
  const auto newer = multi_window_backup(keys, 5);
  // Another PC uploads an update after the manifest of the first pass was read.
  int updates = 0;
  std::vector<DownloadProgress> events;
  auto staged = stage(keys, &events, [&](const DownloadProgress& p) {
    // The data event at 0 comes after the manifest was read and before any archive byte is
    // counted, which is the moment to swap the backup. The second pass reports 0 as well, so
    // without the updates check it would be replaced again and the download would give up.
    if (p.receiving && p.done == 0 && updates == 0) {
      ++updates;
      // The last argument is true when a backup is already stored under these keys; first uploads
      // leave it out or pass false.
      testing::upload_backup(client_, keys, newer, true);
    }
  });
  ASSERT_TRUE(staged) << staged.error().message();
  // Each pass announces its manifest read once, so this counts the passes: the first and one
  // restart.
  EXPECT_EQ(std::count(events.begin(), events.end(), DownloadProgress::reading_manifest()), 2);
  // read_file returns a result that may hold an error, and an error never equals a string, so an
  // unreadable file fails here too.
  EXPECT_EQ(fs::read_file(staged->folder / "i0" / "small.txt"), "version 5\n");
  EXPECT_EQ(fs::read_file(staged->folder / "i0" / "big.bin"), pattern(9u << 20, 5));
  EXPECT_EQ(tree_of(base()).size(), 1u + tree_of(staged->folder).size());  // only this run's folder
  (void)fs::remove_all(staged->folder);
}

// Like the single replacement, but with a new version in every pass: the first starts on seed 6
// and is overtaken by 7, the restart reads 7 and is overtaken by 8. Exactly two updates show that
// no third pass began.
TEST_F(StagingDownload, ABackupReplacedTwiceGivesUp) {
  const kdf::Keys& keys = known_keys();
  testing::upload_backup(client_, keys, multi_window_backup(keys, 6));
  const auto v7 = multi_window_backup(keys, 7);
  const auto v8 = multi_window_backup(keys, 8);
  int updates = 0;
  auto staged = stage(keys, nullptr, [&](const DownloadProgress& p) {
    if (p.receiving && p.done == 0) testing::upload_backup(client_, keys, ++updates == 1 ? v7 : v8, true);
  });
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().kind(), RestoreError::Kind::EtagChangedTwice);
  EXPECT_EQ(staged.error().message(), "the backup changed twice while it was being downloaded");
  EXPECT_EQ(updates, 2);
  EXPECT_TRUE(leftovers().empty());
}

// Runs a table of server faults against one stored backup. Each case checks the message, the kind
// of error, the number of passes and that nothing is left in the staging base.
TEST_F(StagingDownload, AMisbehavingServerGetsItsError) {
  const kdf::Keys& keys = known_keys();
  testing::upload_backup(client_, keys, multi_window_backup(keys, 9));
  struct Case {
    std::string name;
    // Fault descriptions for the test server. A "skip" of 5 lets the five requests before the data
    // through, so the fault meets the first data window.
    std::vector<nlohmann::json> faults;
    std::string message;
    // How many times the manifest read is announced: 1 when the error ends the download at once, 2
    // when it leads to a restart.
    int passes;
  };
  const std::vector<Case> cases{
      {"ignores Range",
       {{{"ignore_range", true}, {"times", -1}}},
       "protocol error: server ignored the Range header",
       1},
      {"wrong Content-Range",
       {{{"content_range", "bytes 10-57/100"}}},
       "protocol error: unexpected Content-Range",
       1},
      {"wrong Content-Range on data",
       {{{"skip", 5}, {"content_range", "bytes 32-4194399/9999999"}}},
       "protocol error: unexpected Content-Range",
       1},
      // Cut to a quarter after the data pass began: a 416 under the pinned ETag is a change; the second
      // pass then finds a file whose end is no trailer.
      {"shrinks",
       {{{"skip", 5}, {"replace_size", 3000000}}},
       stream::StreamError::bad_format("bad trailer magic").message(),
       2},
      // Without ETags the same shrink is no change, only a range beyond the end.
      {"drops the ETag",
       {{{"omit_etag", true}, {"times", 5}},
        {{"omit_etag", true}, {"replace_size", 3000000}},
        {{"omit_etag", true}}},
       "protocol error: range not satisfiable",
       1},
      {"network failure while data is read",
       {{{"skip", 5}, {"drop_after", 1000}, {"times", 3}}},
       "http error: ",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults that the previous case did not use up would otherwise hit this one.
    server_.clear_faults();
    // Copied by value, because the table is const and the endpoint is added here. Limiting each
    // fault to "read" keeps it away from the uploads.
    for (nlohmann::json f : c.faults) {
      f["endpoint"] = "read";
      server_.add_fault(f);
    }
    std::vector<DownloadProgress> events;
    auto staged = stage(keys, &events);
    ASSERT_FALSE(staged);
    // Only the start is compared, since the text after "http error: " describes the particular
    // transport failure.
    EXPECT_TRUE(staged.error().message().starts_with(c.message)) << staged.error().message();
    EXPECT_EQ(std::count(events.begin(), events.end(), DownloadProgress::reading_manifest()), c.passes);
    // Derives the expected kind from the message: protocol and http errors come from the client,
    // while the bad trailer of the "shrinks" case is found by the stream code.
    const bool client_side = c.message.starts_with("protocol") || c.message.starts_with("http");
    EXPECT_EQ(staged.error().kind(), client_side ? RestoreError::Kind::Client : RestoreError::Kind::Stream);
    EXPECT_TRUE(leftovers().empty()) << c.name;
    // These two cases use replace_size, so the full backup is uploaded again for the case that
    // follows. The same seed gives the same contents.
    if (c.name == "shrinks" || c.name == "drops the ETag") {
      testing::upload_backup(client_, keys, multi_window_backup(keys, 9), true);
    }
  }
}

// A write that fails ends the download with its own error, even when a range read ahead of it
// failed meanwhile: that range's bytes were never needed.
TEST_F(StagingDownload, AFailedWriteIsReportedOverAFailedReadAhead) {
  const kdf::Keys& keys = known_keys();
  testing::upload_backup(client_, keys, multi_window_backup(keys, 12));
  // The second data window comes back with the wrong range.
  server_.add_fault({{"endpoint", "read"}, {"skip", 6}, {"content_range", "bytes 32-4194399/9999999"}});
  // Raising this flag is how the test makes the write fail; the download then ends with an error
  // that says "interrupted".
  const CancelFlag cancel = make_cancel_flag();
  auto staged = restore::stage::stage_backup(
      client_, keys, base(),
      [&](const DownloadProgress& p) {
        // Deep enough into the first window that the second one is being read; the pause lets its
        // failure arrive before the next write fails.
        if (p.receiving && p.done >= (5u << 19) && !cancel->load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          cancel->store(true);
        }
      },
      {}, cancel);
  ASSERT_FALSE(staged);
  // The kind tells the two failures apart: a wrong Content-Range would be a Client error.
  EXPECT_EQ(staged.error().kind(), RestoreError::Kind::Stream) << staged.error().message();
  EXPECT_NE(staged.error().message().find("interrupted"), std::string::npos) << staged.error().message();
  EXPECT_TRUE(leftovers().empty());
}

// Nothing is uploaded for these keys. The first request, for the last 48 bytes, has to settle it:
// the log must show no retry and no further read.
TEST_F(StagingDownload, AnUnknownCodeIsNoBackup) {
  const kdf::Keys keys = testing::make_test_keys(12345);
  server_.clear_requests();
  auto staged = stage(keys);
  ASSERT_FALSE(staged);
  EXPECT_TRUE(restore::is_backup_not_found(staged.error())) << staged.error().message();
  EXPECT_EQ(server_.read_ranges(), std::vector<std::string>{"bytes=-48"});
  EXPECT_TRUE(leftovers().empty());
}

// A manifest written by a hostile or broken peer, around an archive that the manifest's files cut.
struct Hostile {
  std::string name;
  std::vector<manifest::Item> items;
  std::string refusal;  // empty: staged, with these skips
  std::vector<StagingSkip> skips;
};

// Each case wraps the same eight bytes in a different manifest. Some manifests are refused as a
// whole; the others are staged without the offending entries, and each omission is noted.
TEST_F(StagingDownload, HostileManifestsNeverWriteOutsideTheStagingFolder) {
  // The archive is 8 bytes; each manifest cuts it into files of its own choosing.
  const std::string archive = "ABCDEFGH";
  // The numbers of a file_entry are its offset and size in the archive, and files must follow one
  // another without gap or overlap. After ("a", 0, 3) the position is 3, so an entry at 4 is
  // refused. Names that only Windows rejects lead to a skip instead, and that is expected on every
  // platform.
  const std::vector<Hostile> cases{
      {"parent components",
       {testing::folder_item("i0", "n", {file_entry("../../../escape.txt", 0, 8)})},
       "unsafe path in item i0: ../../../escape.txt: '..' component",
       {}},
      {"absolute path",
       {testing::folder_item("i0", "n", {file_entry("/tmp/escape.txt", 0, 8)})},
       "unsafe path in item i0: /tmp/escape.txt: absolute path",
       {}},
      {"item id escapes",
       {testing::folder_item("..", "n", {file_entry("x", 0, 8)})},
       "unsafe path in item ..: ..: '..' component",
       {}},
      {"item name escapes",
       {testing::folder_item("i0", "../outside", {file_entry("x", 0, 8)})},
       "unsafe path in item i0: ../outside: '..' component",
       {}},
      {"file below a link",
       {testing::folder_item("i0", "n", {link_entry("l", "elsewhere"), file_entry("l/passwd", 0, 8)})},
       "colliding paths in item i0: l/passwd: lies under link l",
       {}},
      {"offsets with a gap",
       {testing::folder_item("i0", "n", {file_entry("a", 0, 3), file_entry("b", 4, 4)})},
       "invalid manifest: file entry b of item i0 has off 4 but the stream position is 3",
       {}},
      {"overlapping offsets",
       {testing::folder_item("i0", "n", {file_entry("a", 0, 4), file_entry("b", 2, 6)})},
       "invalid manifest: file entry b of item i0 has off 2 but the stream position is 4",
       {}},
      {"wrong archive_len",
       {testing::folder_item("i0", "n", {file_entry("a", 0, 9)})},
       "invalid manifest: archive_len 8 does not equal the total size of file entries 9",
       {}},
      {"duplicate entry",
       {testing::folder_item("i0", "n", {file_entry("a", 0, 4), file_entry("a", 4, 4)})},
       "colliding paths in item i0: a: duplicate entry",
       {}},
      {"drive letters and backslashes",
       {testing::folder_item("i0", "n",
                             {file_entry("C:/Windows/evil.dll", 0, 2), file_entry("..\\..\\evil", 2, 2),
                              file_entry("ok", 4, 4)})},
       "",
       {{"i0", "C:/Windows/evil.dll", "drive letter in name"}, {"i0", "..\\..\\evil", "backslash in name"}}},
      {"reserved names",
       {testing::folder_item(
            "i0", "n", {file_entry("con", 0, 2), file_entry("sub/NUL.txt", 2, 2), file_entry("ok", 4, 4)}),
        testing::folder_item("i1", "aux", {})},
       "",
       {{"i0", "con", "reserved Windows device name"},
        {"i0", "sub/NUL.txt", "reserved Windows device name"},
        {"i1", "aux", "item skipped: name not valid on Windows"}}},
      {"case collisions",
       {testing::folder_item("i0", "n", {file_entry("Readme", 0, 4), file_entry("README", 4, 4)})},
       "",
       {{"i0", "README", "case-insensitive collision with Readme"}}},
      {"unsafe link target and a file inside a file",
       {testing::folder_item("i0", "n",
                             {dir_entry("d/e"), link_entry("up", "../../../../etc"), file_entry("f", 0, 4),
                              file_entry("f/g", 4, 4)})},
       "",
       {{"i0", "up", "link not restored: unsafe target"}, {"i0", "f/g", "lies under file f"}}},
  };
  const kdf::Keys& keys = known_keys();
  bool first = true;
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    manifest::Manifest m;
    m.created = "2026-01-01T00:00:00Z";
    m.tool = "carrivo 0.1.0";
    m.source_os = "windows";
    m.items = c.items;
    // Only the first case uploads to an empty slot; each later one replaces the backup of the case
    // before it.
    testing::upload_backup(client_, keys, testing::encrypt_backup(keys, as_bytes(archive), m), !first);
    first = false;

    auto staged = stage(keys);
    // Nothing but the staging base below the test folder, whatever the manifest said.
    std::set<std::string> outside = tree_of(t_.root());
    std::erase_if(outside, [](const std::string& p) { return p != "base/" && p.starts_with("base/"); });
    EXPECT_EQ(outside, (std::set<std::string>{"base/"}));
    // A refused manifest must leave nothing behind, and there is no staged result to look at, so
    // the case ends here.
    if (!c.refusal.empty()) {
      ASSERT_FALSE(staged) << c.name;
      EXPECT_EQ(staged.error().message(), c.refusal);
      EXPECT_TRUE(leftovers().empty());
      continue;
    }
    ASSERT_TRUE(staged) << staged.error().message();
    EXPECT_EQ(staged->skips, c.skips);
    // Only the entries that were not skipped exist, with their bytes.
    std::set<std::string> want_files;
    for (const auto& it : staged->manifest.items) {
      for (const auto& e : it.entries) {
        // Matched on item and path together, since two items may hold the same relative path.
        const bool skipped = std::any_of(staged->skipped.begin(), staged->skipped.end(),
                                         [&](const auto& s) { return s.item == it.id && s.path == e.p; });
        if (e.t == manifest::EntryKind::File && !skipped) {
          want_files.insert(it.id + "/" + e.p);
          // Skipping a file must not shift the ones after it. In the reserved names case the
          // entries at 0 and 2 are left out, and "ok" at offset 4 must still hold EFGH.
          EXPECT_EQ(fs::read_file(staged->folder / it.id / fs::path_from_utf8(e.p)),
                    archive.substr(*e.off, *e.size));
        }
      }
    }
    std::set<std::string> files = tree_of(staged->folder);
    std::erase_if(files, [](const std::string& p) { return p.ends_with("/"); });
    EXPECT_EQ(files, want_files);
    // Clears the base between cases; a refusal that came later would otherwise find this run's
    // folder in leftovers().
    ASSERT_TRUE(fs::remove_all(staged->folder));
  }
}

// The manifest is sealed correctly but its text breaks off, so decryption succeeds and parsing
// fails. It first calls download_to_staging directly, to see what a pass does to its folder, and
// then stage_backup, which also removes its run folder.
TEST_F(StagingDownload, AManifestThatIsNotJsonStagesNothing) {
  const kdf::Keys& keys = known_keys();
  testing::upload_backup(client_, keys,
                         testing::encrypt_backup_with_manifest_text(keys, as_bytes("x"), "{\"v\":1,"));
  const fs::Path staging = t_.path("pass");
  // Content from before the pass, a nested folder and a file, so the empty tree checked below
  // proves that it was cleared.
  ASSERT_TRUE(fs::create_dirs(staging / "left" / "over"));
  ASSERT_TRUE(fs::write_file(staging / "left" / "file", "from an earlier attempt"));
  auto backup = client::new_remote_backup(client_, keys.lookup_id);
  const stream::StreamKeys sk = stream::stream_keys(keys);
  auto r = restore::stage::download_to_staging(backup, staging, {}, sk);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RestoreError::Kind::Manifest);
  EXPECT_TRUE(r.error().message().starts_with("manifest is not valid JSON for this version: "))
      << r.error().message();
  // The pass emptied the folder before reading and created nothing in it.
  EXPECT_TRUE(tree_of(staging).empty());
  EXPECT_FALSE(fs::is_missing(staging));

  auto staged = stage(keys);
  ASSERT_FALSE(staged);
  EXPECT_TRUE(leftovers().empty());
}

// Stages one empty backup twice, first with keys that cannot open it and then with the right ones.
TEST_F(StagingDownload, AWrongKeyIsAStreamError) {
  const kdf::Keys& keys = known_keys();
  manifest::Manifest m;
  m.created = "2026-01-01T00:00:00Z";
  m.tool = "carrivo 0.1.0";
  m.source_os = "windows";
  testing::upload_backup(client_, keys, testing::encrypt_backup(keys, {}, m));
  kdf::Keys wrong = testing::make_test_keys(1);
  // The lookup id is kept so that the server still finds the backup. With another id the result
  // would be "not found" and decryption would never be tried.
  wrong.lookup_id = keys.lookup_id;
  auto staged = stage(wrong);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().kind(), RestoreError::Kind::Stream);
  EXPECT_EQ(staged.error().message(), stream::StreamError::auth().message());
  EXPECT_TRUE(leftovers().empty());

  // An empty archive with the right key: the item folders only, and one Data event at 0.
  std::vector<DownloadProgress> events;
  auto ok = stage(keys, &events);
  ASSERT_TRUE(ok) << ok.error().message();
  // With nothing to receive, the event at 0 is also the final one, and no further event may follow
  // it.
  EXPECT_EQ(events, (std::vector<DownloadProgress>{DownloadProgress::reading_manifest(),
                                                   DownloadProgress::data(0, 0)}));
  (void)fs::remove_all(ok->folder);
}

}  // namespace
}  // namespace carrivo
