#include "platform/fs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.hpp"
#include "platform/random.hpp"
#include "support/skip.hpp"

namespace fs = carrivo::platform::fs;
using carrivo::platform::IoKind;

namespace {

struct TempDir {
  fs::Path path;
  TempDir() {
    path = carrivo::platform::temp_dir() /
           fmt::format("cv-fs-test-{:016x}", carrivo::platform::thread_random_u64());
    EXPECT_TRUE(fs::create_dir(path, fs::Access::OwnerOnly));
  }
  ~TempDir() { (void)fs::remove_all(path); }
};

}  // namespace

// What a resolved Windows path becomes: only the drive form loses its marker, since a verbatim UNC
// path without it would be the relative path UNC\srv\share.
TEST(PlatformFs, VerbatimDriveMarker) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(\\?\C:\Users\a)", R"(C:\Users\a)"},
      {R"(\\?\c:\)", R"(c:\)"},
      {R"(\\?\UNC\srv\share\home\a)", R"(\\?\UNC\srv\share\home\a)"},
      {R"(\\?\UNC\srv\share)", R"(\\?\UNC\srv\share)"},
      {R"(\\?\Volume{0d4c}\x)", R"(\\?\Volume{0d4c}\x)"},
      {R"(\\?\C)", R"(\\?\C)"},
      {R"(C:\x)", R"(C:\x)"},
      {R"(\\srv\share\x)", R"(\\srv\share\x)"},
      {"/home/a", "/home/a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(fs::without_verbatim_drive_marker(in), out) << in;
}

TEST(PlatformFs, RenameNoReplaceRefusesAnExistingTarget) {
  TempDir t;
  ASSERT_TRUE(fs::write_file(t.path / "a", "one"));
  ASSERT_TRUE(fs::write_file(t.path / "b", "two"));
  auto r = fs::rename_no_replace(t.path / "a", t.path / "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::AlreadyExists);
  EXPECT_EQ(*fs::read_file(t.path / "b"), "two");
  ASSERT_TRUE(fs::rename_no_replace(t.path / "a", t.path / "c"));
  EXPECT_EQ(*fs::read_file(t.path / "c"), "one");
  EXPECT_TRUE(fs::is_missing(t.path / "a"));
}

TEST(PlatformFs, LinksAreReportedNotFollowed) {
  CARRIVO_SKIP_UNDER_WINE("wine reports symbolic links as created and creates nothing");
  TempDir t;
  ASSERT_TRUE(fs::write_file(t.path / "f", "x"));
  ASSERT_TRUE(fs::create_symlink("f", t.path / "l"));
  ASSERT_TRUE(fs::create_symlink("missing", t.path / "dangling"));
  EXPECT_EQ(fs::symlink_status(t.path / "l")->type, fs::EntryType::Link);
  EXPECT_EQ(fs::status(t.path / "l")->type, fs::EntryType::File);
  EXPECT_EQ(*fs::read_link(t.path / "dangling"), "missing");
  EXPECT_FALSE(fs::is_missing(t.path / "dangling"));
  auto opened = fs::File::open(t.path / "l", fs::OpenMode::ReadNoFollow);
  EXPECT_FALSE(opened);
  auto listing = fs::list_dir(t.path);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->size(), 3u);
}

TEST(PlatformFs, CreateNewRefusesAnExistingFileAndOwnerOnlyIsPrivate) {
  TempDir t;
  auto f = fs::File::open(t.path / "n", fs::OpenMode::CreateNew, fs::Access::OwnerOnly);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->close());
  auto again = fs::File::open(t.path / "n", fs::OpenMode::CreateNew);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, IoKind::AlreadyExists);
  CARRIVO_SKIP_ON_WINDOWS("owner-only access is an access list there, not mode bits");
  EXPECT_EQ(fs::symlink_status(t.path / "n")->mode & 0777, 0600u);
  EXPECT_EQ(fs::symlink_status(t.path)->mode & 0777, 0700u);
}

TEST(PlatformFs, NamesRoundTripThroughTheListing) {
  TempDir t;
  // The last name is not valid Unicode (a lone surrogate on Windows, a stray byte sequence here):
  // it must still name the same file when it comes back from the listing.
  std::vector<std::string> names = {"plain.txt", "caf\xc3\xa9 \xc3\xbc", "\xe6\x97\xa5\xe6\x9c\xac",
                                    "\xf0\x9f\x98\x80", "\xed\xa0\x80x"};
  if (carrivo::platform::running_under_wine()) names.pop_back();  // its unix side has no such names
  for (const auto& n : names) ASSERT_TRUE(fs::write_file(t.path / fs::path_from_utf8(n), n)) << n;
  auto listing = fs::list_dir(t.path);
  ASSERT_TRUE(listing);
  std::vector<std::string> got;
  for (const auto& e : *listing) {
    got.push_back(e.name);
    EXPECT_EQ(e.type, fs::EntryType::File);
    EXPECT_EQ(*fs::read_file(t.path / fs::path_from_utf8(e.name)), e.name);
  }
  std::sort(got.begin(), got.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(got, names);
  EXPECT_EQ(fs::path_to_utf8(fs::path_from_utf8(names[0])), names[0]);
}

TEST(PlatformFs, LongPathsAndReadOnlyFilesAreHandled) {
  TempDir t;
  fs::Path deep = t.path;
  for (int i = 0; i < 12; ++i) deep /= std::string(30, static_cast<char>('a' + i));
  ASSERT_GT(fs::path_to_utf8(deep).size(), 300u);
  ASSERT_TRUE(fs::create_dirs(deep));
  ASSERT_TRUE(fs::write_file(deep / "f", "deep"));
  EXPECT_EQ(*fs::read_file(deep / "f"), "deep");
  ASSERT_TRUE(fs::set_mode(deep / "f", 0444));
  EXPECT_TRUE(fs::status(deep / "f")->readonly);
  ASSERT_TRUE(fs::rename_replace(deep / "f", deep / "g"));
  ASSERT_TRUE(fs::set_mtime(deep / "g", 1000000000));
  EXPECT_EQ(fs::symlink_status(deep / "g")->mtime, 1000000000);
  EXPECT_EQ(fs::symlink_status(deep / "g")->size, 4u);
  // A read-only file goes with its tree, as unlink does on POSIX.
  ASSERT_TRUE(fs::remove_all(t.path / std::string(30, 'a')));
  EXPECT_TRUE(fs::is_missing(t.path / std::string(30, 'a')));
}

// The order a restore uses: bytes written, the time set through the same handle, then the flush and
// the close, neither of which may move the time again; in a folder past the classic path limit.
TEST(PlatformFs, TimeSetThroughTheOpenFileOutlastsItsFlushAndClose) {
  TempDir t;
  fs::Path deep = t.path;
  for (int i = 0; i < 10; ++i) deep /= std::string(30, static_cast<char>('a' + i));
  ASSERT_TRUE(fs::create_dirs(deep));
  for (const auto access : {fs::Access::OwnerOnly, fs::Access::Normal}) {
    const fs::Path p = deep / (access == fs::Access::OwnerOnly ? "secret" : "plain");
    auto f = fs::File::open(p, fs::OpenMode::CreateNew, access);
    ASSERT_TRUE(f) << f.error().message;
    const std::string bytes = "written before the time";
    ASSERT_TRUE(f->write_all(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
    ASSERT_TRUE(f->set_mtime(1234567890));
    ASSERT_TRUE(f->sync());
    EXPECT_EQ(f->info()->mtime, 1234567890);
    ASSERT_TRUE(f->close());
    const auto after = fs::symlink_status(p);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->mtime, 1234567890);
    EXPECT_EQ(after->size, bytes.size());
    EXPECT_EQ(fs::status(p)->mtime, 1234567890);
  }
  // A path that is not there is NotFound however it is asked.
  EXPECT_EQ(fs::symlink_status(deep / "none").error().kind, IoKind::NotFound);
  EXPECT_EQ(fs::status(deep / "none" / "deeper").error().kind, IoKind::NotFound);
}

TEST(PlatformFs, PositionedReadsKeepTheFilePosition) {
  TempDir t;
  ASSERT_TRUE(fs::write_file(t.path / "f", "0123456789"));
  auto f = fs::File::open(t.path / "f", fs::OpenMode::Read);
  ASSERT_TRUE(f);
  std::uint8_t two[2], three[3];
  ASSERT_EQ(*f->read(two), 2u);
  ASSERT_TRUE(f->read_exact_at(5, three));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(three), 3), "567");
  ASSERT_EQ(*f->read(two), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(two), 2), "23");
  auto past = f->read_exact_at(8, three);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind, IoKind::UnexpectedEof);
}

TEST(PlatformFs, ErrorsCarryTheirKind) {
  TempDir t;
  ASSERT_TRUE(fs::write_file(t.path / "f", "x"));
  auto missing = fs::File::open(t.path / "none", fs::OpenMode::Read);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
  EXPECT_NE(missing.error().message.find("(os error "), std::string::npos) << missing.error().message;
  auto not_dir = fs::list_dir(t.path / "f");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().kind, IoKind::NotADirectory) << not_dir.error().message;
  ASSERT_TRUE(fs::create_dir(t.path / "d"));
  ASSERT_TRUE(fs::write_file(t.path / "d" / "x", ""));
  EXPECT_EQ(fs::remove_dir(t.path / "d").error().kind, IoKind::DirectoryNotEmpty);
  EXPECT_EQ(fs::create_dir(t.path / "d").error().kind, IoKind::AlreadyExists);
  // The full-disk codes of both systems (ERROR_DISK_FULL, ERROR_DISK_QUOTA_EXCEEDED; ENOSPC, EDQUOT).
#ifdef _WIN32
  const int full_codes[] = {112, 1295};
#else
  const int full_codes[] = {ENOSPC, EDQUOT};
#endif
  for (int code : full_codes) EXPECT_EQ(carrivo::platform::os_error(code).kind, IoKind::StorageFull) << code;
}

TEST(PlatformEnv, VariablesAndTheTempFolder) {
  namespace p = carrivo::platform;
  const std::string value = "v\xc3\xa4lue \xe2\x82\xac";
  p::set_env("CARRIVO_TEST_ENV_VALUE", value);
  EXPECT_EQ(p::get_env("CARRIVO_TEST_ENV_VALUE"), value);
  p::set_env("CARRIVO_TEST_ENV_VALUE", "");
  EXPECT_EQ(p::get_env("CARRIVO_TEST_ENV_VALUE"), std::string());
  p::unset_env("CARRIVO_TEST_ENV_VALUE");
  EXPECT_EQ(p::get_env("CARRIVO_TEST_ENV_VALUE"), std::nullopt);
  const fs::Path tmp = p::temp_dir();
  EXPECT_EQ(fs::status(tmp)->type, fs::EntryType::Folder);
  if (carrivo::test::kWindows) {
    EXPECT_FALSE(tmp.filename().empty()) << fs::path_to_utf8(tmp);
  }
  EXPECT_NE(p::current_pid(), 0u);
}

// A batch that never fills is flushed once its files are waited for, in any order, and the
// flushed bytes are the file's.
TEST(PlatformFs, BackgroundFlushOfAnUnfilledBatchEnds) {
  TempDir t;
  std::vector<fs::File> files;
  for (int i = 0; i < 3; ++i) {
    auto f = fs::File::open(t.path / fmt::format("f{}", i), fs::OpenMode::CreateNew);
    ASSERT_TRUE(f);
    const std::string text = fmt::format("file {}", i);
    ASSERT_TRUE(f->write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
    files.push_back(std::move(*f));
  }
  fs::BackgroundFlush flush(4, 64);
  std::vector<fs::BackgroundFlush::Ticket> tickets;
  for (auto& f : files) tickets.push_back(flush.start(f));
  EXPECT_TRUE(flush.wait(tickets[1]));
  EXPECT_TRUE(flush.wait(tickets[0]));
  auto late = fs::File::open(t.path / "f0", fs::OpenMode::ReadWrite);
  ASSERT_TRUE(late);
  const auto t3 = flush.start(*late);
  EXPECT_TRUE(flush.wait(t3));
  EXPECT_TRUE(flush.wait(tickets[2]));
  EXPECT_EQ(*fs::read_file(t.path / "f2"), "file 2");
}

// A whole tree goes, folders within folders, an empty folder, a read-only file, a folder without
// any permission and links; what a link to a folder leads to stays, and so does the folder beside it.
TEST(PlatformFs, RemoveAllTakesTheTreeAndNothingALinkLeadsTo) {
  TempDir t;
  const fs::Path root = t.path / "tree";
  const fs::Path outside = t.path / "outside";
  ASSERT_TRUE(fs::create_dirs(outside));
  ASSERT_TRUE(fs::write_file(outside / "kept.txt", "kept"));
  for (const char* folder : {"a/b/c", "a/empty", "d", "closed/inner"}) ASSERT_TRUE(fs::create_dirs(root / folder));
  for (const char* file : {"top.txt", "a/one.txt", "a/b/two.txt", "a/b/c/three.txt", "d/ro.txt", "closed/inner/x"})
    ASSERT_TRUE(fs::write_file(root / file, file));
  ASSERT_TRUE(fs::set_mode(root / "d" / "ro.txt", 0444));
  bool linked = false;
  if (fs::create_symlink(fs::path_to_utf8(outside), root / "a" / "to-outside", true)) {
    linked = true;
    ASSERT_TRUE(fs::create_symlink("missing", root / "d" / "dangling"));
  } else {
    ASSERT_TRUE(carrivo::test::kWindows) << "cannot create a symbolic link";
  }
  ASSERT_TRUE(fs::set_mode(root / "closed", 0));
  ASSERT_TRUE(fs::remove_all(root));
  EXPECT_TRUE(fs::is_missing(root));
  EXPECT_EQ(*fs::read_file(outside / "kept.txt"), "kept") << (linked ? "through the link" : "");
  // A missing tree is no failure.
  EXPECT_TRUE(fs::remove_all(root));
}

TEST(PlatformFs, RemoveAllGoesOnPastAnEntryThatResists) {
  if (!carrivo::test::kWindows) GTEST_SKIP() << "here an open file never keeps its folder from being removed";
  TempDir t;
  const fs::Path root = t.path / "tree";
  ASSERT_TRUE(fs::create_dirs(root / "a"));
  ASSERT_TRUE(fs::create_dirs(root / "b"));
  ASSERT_TRUE(fs::write_file(root / "a" / "open.bin", "held"));
  ASSERT_TRUE(fs::write_file(root / "b" / "z.txt", "z"));
  auto held = fs::File::open(root / "a" / "open.bin", fs::OpenMode::Read);
  ASSERT_TRUE(held);
  // The open file keeps "a" (and so the root); everything else goes.
  EXPECT_FALSE(fs::remove_all(root));
  EXPECT_TRUE(fs::is_missing(root / "b"));
  ASSERT_TRUE(held->close());
  EXPECT_TRUE(fs::remove_all(root));
  EXPECT_TRUE(fs::is_missing(root));
}

// The standard library's own reading of the volume is the second opinion; other programs write
// meanwhile, so the two may differ a little.
TEST(PlatformFs, FreeSpaceOfTheVolume) {
  TempDir t;
  auto free = fs::free_space(t.path);
  ASSERT_TRUE(free) << free.error().message;
  std::error_code ec;
  const auto space = std::filesystem::space(t.path, ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::uint64_t other = space.available;
  const std::uint64_t slack = 256ull << 20;
  EXPECT_LE(*free, other + slack);
  EXPECT_GE(*free + slack, other);
  auto missing = fs::free_space(t.path / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
}
