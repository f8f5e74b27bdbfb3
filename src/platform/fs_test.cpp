#include "platform/fs.hpp"

#include <gtest/gtest.h>

#include "platform/env.hpp"
#include "platform/random.hpp"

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
  EXPECT_EQ(fs::symlink_status(t.path / "n")->mode & 0777, 0600u);
  auto again = fs::File::open(t.path / "n", fs::OpenMode::CreateNew);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, IoKind::AlreadyExists);
  EXPECT_EQ(fs::symlink_status(t.path)->mode & 0777, 0700u);
}
