/*
 * Checks overlay_repo_files and remove_deleted_paths on real folders. A test puts captured content
 * under "staged" and whatever is already in the way under "dest", then calls one of the two
 * functions with hand-built entries or paths. The returned counts and the exact warning texts are
 * compared, and the disk is read back to see what changed. ElementsAre also fixes the order of the
 * warnings, so a change to the wording or to the order of processing shows up here.
 */
#include "core/repo/restore/overlay.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "platform/fs.hpp"
#include "support/skip.hpp"
#include "support/temp_tree.hpp"

namespace carrivo::repo {
namespace {

namespace fs = platform::fs;
using manifest::Entry;
using manifest::EntryKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The default mode 0644 has no execute bit, so a test about execute bits has to pass its own mode.
Entry file_entry(std::string p, std::optional<std::uint32_t> mode = 0644) {
  Entry e;
  e.t = EntryKind::File;
  e.p = std::move(p);
  e.mode = mode;
  return e;
}
Entry folder_entry(std::string p) {
  Entry e;
  e.t = EntryKind::Folder;
  e.p = std::move(p);
  return e;
}
// The target is optional so that a test can build a link entry with no recorded target, which the
// overlay has to refuse.
Entry link_entry(std::string p, std::optional<std::string> target) {
  Entry e;
  e.t = EntryKind::Link;
  e.p = std::move(p);
  e.target = std::move(target);
  return e;
}

// A file that cannot be read gives "<missing>", so a failed comparison prints readable text
// instead of dereferencing an empty result.
std::string read(const fs::Path& p) { return fs::read_file(p).value_or("<missing>"); }

// GoogleTest builds a new fixture for each test, so no test sees files of another. SetUp makes
// both folders empty, which lets tests assert that "dest" still has no children.
class Overlay : public ::testing::Test {
 protected:
  testing::TempTree tree{"overlay"};
  fs::Path dest() const { return tree.path("dest"); }
  fs::Path staged() const { return tree.path("staged"); }
  void SetUp() override {
    tree.dir("dest");
    tree.dir("staged");
  }
  void stage(const std::string& p, std::string_view content) { tree.file("staged/" + p, content); }
  // Names left in a folder that look like the overlay's temporary files.
  std::vector<std::string> leftovers(const fs::Path& dir) {
    // Looks at the direct children of the folder only. A folder that cannot be listed counts as
    // having no leftovers.
    std::vector<std::string> out;
    for (const auto& e : fs::list_dir(dir).value_or(std::vector<fs::DirEntry>{}))
      if (e.name.starts_with(".cv-")) out.push_back(e.name);
    return out;
  }
};

// Nine entries with one outcome each: two files written, one folder made, six skipped, with one
// warning per skip. "secret.txt" is staged on disk and still must not appear, because it is in the
// skipped set.
TEST_F(Overlay, WritesFilesAndFoldersAndRefusesWhatIsInTheWay) {
  stage("new/deep/a.txt", "A");
  stage("replace.txt", "new");
  stage("blocked", "x");
  stage("under/file/x.txt", "x");
  stage("secret.txt", "s");
  tree.file("dest/replace.txt", "old");
  tree.dir("dest/blocked");
  tree.file("dest/under/file", "a file where a folder is needed");
  // "replace.txt" is listed twice, first as a file that replaces the old one, then as a folder
  // that finds that file in its way. ".GIT/config" checks that the '.git' rule ignores case.
  const std::vector<Entry> entries = {
      file_entry("new/deep/a.txt"), file_entry("replace.txt"),      file_entry("blocked"),
      file_entry("under/file/x.txt"), file_entry("secret.txt"),     file_entry(".GIT/config"),
      folder_entry("empty/dir"),     folder_entry("replace.txt"),   file_entry("not-staged.txt"),
  };
  auto r = overlay_repo_files(dest(), staged(), entries, {"secret.txt"}, nullptr);
  EXPECT_EQ(read(tree.path("dest/new/deep/a.txt")), "A");
  EXPECT_EQ(read(tree.path("dest/replace.txt")), "new");
  EXPECT_TRUE(fs::is_real_folder(*fs::symlink_status(tree.path("dest/empty/dir"))));
  EXPECT_TRUE(fs::is_missing(tree.path("dest/secret.txt")));
  EXPECT_EQ(r.files_written, 2u);
  EXPECT_EQ(r.folders_created, 1u);  // "empty" came from the walk and is not counted
  EXPECT_EQ(r.skipped, 6u);
  EXPECT_THAT(r.warnings, ElementsAre("blocked: a folder is in the way",
                                      "under/file/x.txt: file: is a file where a folder is needed",
                                      "secret.txt: was not staged", "a path was skipped: '.git' component",
                                      "replace.txt: something else is in the way",
                                      HasSubstr("not-staged.txt: ")));
  EXPECT_TRUE(leftovers(dest()).empty());
}

// "dest/a" is a link to a folder beside the destination. Following it would create "b/c.txt"
// there, so the test ends by checking that "outside" is still empty.
TEST_F(Overlay, NeverWritesThroughALinkedFolder) {
  CARRIVO_SKIP_UNDER_WINE("wine creates no symbolic links");
  tree.dir("outside");
  ASSERT_TRUE(fs::create_symlink(tree.text("outside"), tree.path("dest/a"), true));
  stage("a/b/c.txt", "x");
  auto r = overlay_repo_files(dest(), staged(), {file_entry("a/b/c.txt")}, {}, nullptr);
  EXPECT_THAT(r.warnings, ElementsAre("a/b/c.txt: a: is a link, not written through"));
  EXPECT_TRUE(fs::list_dir(tree.path("outside"))->empty());
}

TEST_F(Overlay, ExecutableFilesKeepTheirExecuteBits) {
  CARRIVO_SKIP_ON_WINDOWS("no execute bits");
  stage("run.sh", "#!/bin/sh\n");
  stage("plain.txt", "x");
  auto r = overlay_repo_files(dest(), staged(), {file_entry("run.sh", 0755), file_entry("plain.txt", 0644)}, {},
                              nullptr);
  EXPECT_EQ(r.files_written, 2u);
  // All three execute bits (0111) are expected for a recorded 0755, and none for 0644.
  EXPECT_EQ(fs::symlink_status(tree.path("dest/run.sh"))->mode & 0111, 0111u);
  EXPECT_EQ(fs::symlink_status(tree.path("dest/plain.txt"))->mode & 0111, 0u);
}

TEST_F(Overlay, LongNamesAreWrittenThroughAShortTemporaryName) {
  const std::string name(60, 'n');
  stage(name, "long");
  auto r = overlay_repo_files(dest(), staged(), {file_entry(name)}, {}, nullptr);
  EXPECT_EQ(r.files_written, 1u);
  EXPECT_EQ(read(dest() / name), "long");
  EXPECT_TRUE(leftovers(dest()).empty());
}

// The links come first in the list although "to-lib" and "old-link" need "lib/x.txt", so the test
// passes only if the overlay orders the work itself. Three links are made and four refused: a '..'
// target, a drive form, a backslash root and a link without a target. "dangling" shows that a
// target need not exist.
TEST_F(Overlay, LinksAreMadeLastAndOnlyWithSafeTargets) {
  CARRIVO_SKIP_UNDER_WINE("wine creates no symbolic links");
  stage("lib/x.txt", "x");
  tree.file("dest/old-link", "a file that the link replaces");
  const std::vector<Entry> entries = {
      link_entry("to-lib", "lib"),         link_entry("dangling", "nowhere/else"),
      link_entry("old-link", "lib/x.txt"), link_entry("up", "../../etc/passwd"),
      link_entry("drive", "C:/Windows"),   link_entry("root", "\\server\\share"),
      link_entry("none", std::nullopt),    folder_entry("lib"),
      file_entry("lib/x.txt"),
  };
  auto r = overlay_repo_files(dest(), staged(), entries, {}, nullptr);
  EXPECT_EQ(r.links_created, 3u);
  EXPECT_EQ(r.files_written, 1u);
  EXPECT_EQ(read(tree.path("dest/to-lib/x.txt")), "x");  // the folder existed before the link
  EXPECT_EQ(*fs::read_link(tree.path("dest/dangling")), "nowhere/else");
  EXPECT_EQ(read(tree.path("dest/old-link")), "x");
  EXPECT_THAT(r.warnings, ElementsAre("up: link target is unsafe, link not created",
                                      "drive: link target is unsafe, link not created",
                                      "root: link target is unsafe, link not created",
                                      "none: link target is unsafe, link not created"));
  // A link refused for its target is reported as a warning and is not added to links_not_created.
  EXPECT_TRUE(r.links_not_created.empty());
}

// All 25 entries count as skipped, but only missing0 to missing19 get a line of their own (indexes
// 0 to 19). Index 20 holds the marker, which makes 21 warnings.
TEST_F(Overlay, WarningsStopAtTwentyWithAMarker) {
  std::vector<Entry> entries;
  for (int i = 0; i < 25; ++i) entries.push_back(file_entry("missing" + std::to_string(i)));
  std::unordered_set<std::string> skipped;
  for (const auto& e : entries) skipped.insert(e.p);
  auto r = overlay_repo_files(dest(), staged(), entries, skipped, nullptr);
  EXPECT_EQ(r.skipped, 25u);
  ASSERT_EQ(r.warnings.size(), 21u);
  EXPECT_EQ(r.warnings[19], "missing19: was not staged");
  EXPECT_EQ(r.warnings[20], "further skipped files are not listed");
}

// The flag is set before the call, so the very first entry must already be held back, and without
// a warning.
TEST_F(Overlay, CancelledBeforeAnEntryWritesNothing) {
  stage("a.txt", "a");
  auto flag = make_cancel_flag();
  flag->store(true);
  auto r = overlay_repo_files(dest(), staged(), {file_entry("a.txt")}, {}, flag);
  EXPECT_EQ(r.files_written, 0u);
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_TRUE(fs::list_dir(dest())->empty());
}

// Of the seven paths two are removed and three give a warning. The other two, "never/there.txt"
// and "already-gone.txt", do not exist and pass silently, since a file that is already absent is
// the wanted state.
TEST_F(Overlay, DeletionsRemoveFilesAndLinksOnly) {
  tree.file("dest/gone.txt", "x");
  tree.dir("dest/now-a-folder");
  tree.file("dest/sub/y.txt", "y");
  const std::vector<std::string> deleted = {"gone.txt", "never/there.txt", "already-gone.txt",
                                            "now-a-folder", "sub/y.txt", "../escape", ".git/index"};
  auto r = remove_deleted_paths(dest(), deleted, nullptr);
  EXPECT_EQ(r.removed, 2u);
  EXPECT_TRUE(fs::is_missing(tree.path("dest/gone.txt")));
  EXPECT_TRUE(fs::is_missing(tree.path("dest/sub/y.txt")));
  EXPECT_THAT(r.warnings, ElementsAre("now-a-folder: is a folder, not removed",
                                      "a deleted path was skipped: '..' component",
                                      "a deleted path was skipped: '.git' component"));
}

// Through the link, "a/keep.txt" would reach "outside/keep.txt", so that file is read again at the
// end to prove it was left alone.
TEST_F(Overlay, DeletionsNeverFollowALinkedParent) {
  CARRIVO_SKIP_UNDER_WINE("wine creates no symbolic links");
  tree.file("outside/keep.txt", "k");
  ASSERT_TRUE(fs::create_symlink(tree.text("outside"), tree.path("dest/a"), true));
  ASSERT_TRUE(fs::create_symlink("outside/keep.txt", tree.path("dest/link.txt")));
  auto r = remove_deleted_paths(dest(), {"a/keep.txt", "link.txt"}, nullptr);
  EXPECT_THAT(r.warnings, ElementsAre("a/keep.txt: a: is a link, not written through"));
  EXPECT_EQ(r.removed, 1u);  // the link itself, not what it points at
  EXPECT_EQ(read(tree.path("outside/keep.txt")), "k");
}

}  // namespace
}  // namespace carrivo::repo
