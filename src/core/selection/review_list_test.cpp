/*
 * Checks build_review_list on repositories and files created under the test tree, then
 * items_overlap on rows put together by hand. The fixture's build() turns relative names into
 * folders, runs the scan without configurations and hands back the rows, while the notice of that
 * run is kept in notices_. Tests of errors, cancelling or configurations call build_review_list
 * directly, because build() reports a failed scan as a test failure. Row order matters throughout,
 * since the tests pick rows by index.
 */
#include "core/selection/review_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "core/cancel/cancel.hpp"
#include "core/git/test_support.hpp"
#include "core/repo/capture/capture_work.hpp"
#include "core/selection/review_edit.hpp"
#include "core/selection/test_support.hpp"
#include "platform/env.hpp"

namespace carrivo::selection {
namespace {

namespace fs = platform::fs;
using manifest::EntryKind;

// Matches the whole entry path, so "file" does not find "a/file".
bool has_entry(const pack::PackedItem& item, std::string_view p) {
  return std::any_of(item.entries.begin(), item.entries.end(), [&](const auto& e) { return e.p == p; });
}

// Joined into the failure text of the row count checks, so that a wrong count shows which rows
// came out.
std::vector<std::string> labels(const ReviewList& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.label);
  return out;
}

// Scans with the default options and the default bundle limit.
class BuildReviewListTest : public git::testing::GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked again here
    // before the set-up goes on.
    if (IsSkipped()) return;
    // CARRIVO_HOME comes first in the choice of the configuration folder, so this keeps the state
    // folder inside the test tree.
    env_.set("CARRIVO_HOME", tree_.text("carrivo"));
  }
  ReviewList build(std::vector<std::string> rels) {
    std::vector<fs::Path> folders;
    for (const auto& r : rels) folders.push_back(tree_.path(r));
    auto list = build_review_list(folders, false, pack::default_scan_options(), repo::kDefaultFullBundleKib);
    // Not fatal: after an error the caller gets an empty list, and its own row count check stops
    // the test.
    EXPECT_TRUE(list) << (list ? "" : list.error().message());
    // A failed scan adds nothing here, so notices_ lines up with the build() calls only while they
    // succeed.
    if (list) notices_.push_back(list->notice.value_or(""));
    return list ? std::move(list->rows) : ReviewList{};
  }
  std::vector<std::string> notices_;  // the notice of each build, "" for none
};

// No Folder row appears beside the repository row when the chosen folder is the repository itself.
TEST_F(BuildReviewListTest, AFolderThatIsItsOwnRepositoryGivesOneRepositoryRow) {
  make_repo("w");
  tree_.file("w/new.txt", "untracked\n");
  ReviewList list = build({"w"});
  ASSERT_EQ(list.size(), 1u) << fmt::format("{}", fmt::join(labels(list), " | "));
  const ReviewItem& row = list[0];
  EXPECT_EQ(row.kind, ItemKind::Repo);
  EXPECT_EQ(row.key, "repo:" + tree_.text("w"));
  EXPECT_TRUE(std::regex_match(row.label, std::regex(R"(repos/w \(repo: no remote, branch main, [0-9a-f]{7}\))")))
      << row.label;
  ASSERT_EQ(row.notes.size(), 1u);
  // new.txt is the one untracked file; it is counted here and gives the row its second item,
  // repos-files/w.
  EXPECT_TRUE(row.notes[0].starts_with("1 changed/untracked files, 0 ignored")) << row.notes[0];
  EXPECT_EQ(row.item.name, "repos/w");
  ASSERT_EQ(row.extra_items.size(), 1u);
  EXPECT_EQ(row.extra_items[0].name, "repos-files/w");
  // The row's size covers the record and the working-tree files together.
  EXPECT_EQ(row.size, row.item.size + row.extra_items[0].size);

  // The record item first, then the working-tree files.
  const auto items = into_ticked_sources(std::move(list));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].name, "repos/w");
  EXPECT_EQ(items[1].name, "repos-files/w");
}

// w/a is reached twice, inside w and as a folder of its own, yet the result is three rows and not
// four.
TEST_F(BuildReviewListTest, NestedRepositoriesGetRowsOfTheirOwnOnceAcrossFolders) {
  make_repo("w/a");
  make_repo("w/b");
  tree_.file("w/top.txt", "t\n");
  ReviewList list = build({"w", "w/a"});
  ASSERT_EQ(list.size(), 3u) << fmt::format("{}", fmt::join(labels(list), " | "));
  const ReviewItem& folder = list[0];
  EXPECT_EQ(folder.kind, ItemKind::Folder);
  EXPECT_EQ(folder.label, "w");
  EXPECT_EQ(folder.nested_repos, (std::vector<fs::Path>{tree_.path("w/a"), tree_.path("w/b")}));
  EXPECT_TRUE(has_entry(folder.item, "top.txt"));
  // A nested repository's files are left to its own row; the folder's item keeps only what lies
  // outside, such as top.txt.
  EXPECT_FALSE(has_entry(folder.item, "a/file"));
  EXPECT_EQ(folder.notes, std::vector<std::string>{"agent files: none"});
  EXPECT_EQ(list[1].key, "repo:" + tree_.text("w/a"));
  EXPECT_EQ(list[2].key, "repo:" + tree_.text("w/b"));
  EXPECT_TRUE(list[1].label.starts_with("repos/a (repo: ")) << list[1].label;
  // Repository rows inside the folder's nested repositories do not count as overlapping.
  EXPECT_FALSE(items_overlap(list[0], list[1]));
}

// Both folders end in "site", so the second becomes site-2. The repository's last name is "site"
// too, and because a top-level item already has that name it is stored as repos/site-r.
TEST_F(BuildReviewListTest, RepositoryNamesNeverEqualTopLevelNames) {
  tree_.file("one/site/x.txt", "1");
  make_repo("two/site/site");
  ReviewList list = build({"one/site", "two/site"});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].item.name, "site");
  EXPECT_EQ(list[1].item.name, "site-2");
  EXPECT_EQ(list[2].item.name, "repos/site-r");
  EXPECT_TRUE(list[2].label.starts_with("repos/site-r (repo: ")) << list[2].label;
}

// Both repositories are called proj. The one in w/proj is captured, while the one in
// w/zbroken/proj falls back and takes the top-level name "proj", so the captured row has to give
// way and becomes repos/proj-r.
TEST_F(BuildReviewListTest, AFailedCaptureFallsBackToAPlainFolderAndRenamesAnEarlierClash) {
  make_repo("w/proj");
  tree_.file("w/proj/untracked.txt", "u");
  make_repo("w/zbroken/proj");
  tree_.file("w/zbroken/proj/secret.pem", "k");
  // git that refuses the capture steps of one repository but answers the search.
  const std::string git = real_git();
  std::string steps;
  for (const char* answered : {"rev-parse", "symbolic-ref", "config", "remote"})
    steps += fmt::format("when *zbroken*{}* exec {}\n", answered, git);
  // The answered commands stand before the general failure lines for zbroken, so the repository is
  // still recognised and only its capture fails with 128. The last line hands calls for other
  // repositories to the real git.
  fake_git(steps + "when *zbroken* err fatal: broken on purpose\\n\nwhen *zbroken* exit 128\nexec " + git);
  ReviewList list = build({"w"});
  ASSERT_EQ(list.size(), 3u) << fmt::format("{}", fmt::join(labels(list), " | "));
  const ReviewItem& renamed = list[1];
  const ReviewItem& plain = list[2];
  EXPECT_EQ(renamed.item.name, "repos/proj-r");
  EXPECT_TRUE(renamed.label.starts_with("repos/proj-r (repo: ")) << renamed.label;
  ASSERT_FALSE(renamed.extra_items.empty());
  // The rename has to reach the label and the extra item as well, or the record and its
  // working-tree files would carry different names.
  EXPECT_EQ(renamed.extra_items[0].name, "repos-files/proj-r");

  EXPECT_EQ(plain.kind, ItemKind::Repo);
  EXPECT_EQ(plain.key, "repo:" + tree_.text("w/zbroken/proj"));
  EXPECT_EQ(plain.item.name, "proj");
  // The label still shows remote and branch, as the commands that supply them were answered.
  EXPECT_TRUE(plain.label.starts_with("proj (repo: no remote, branch main, ")) << plain.label;
  EXPECT_TRUE(plain.notes.empty());
  // Only the first two warnings are fixed; packing the folder may add more.
  ASSERT_GE(plain.warnings.size(), 2u);
  EXPECT_EQ(plain.warnings[0], "git history was not captured (plain folder fallback)");
  EXPECT_TRUE(plain.warnings[1].starts_with("could not capture proj with git: ")) << plain.warnings[1];
  EXPECT_TRUE(plain.warnings[1].ends_with("; backed up as a plain folder")) << plain.warnings[1];
  // The fallback leaves .git out, but that is expected here and must not show up as a warning.
  EXPECT_TRUE(std::find(plain.warnings.begin(), plain.warnings.end(), "skipped directory .git") == plain.warnings.end());
  EXPECT_TRUE(has_entry(plain.item, "file"));
  EXPECT_FALSE(has_entry(plain.item, ".git"));
  EXPECT_TRUE(plain.secret);  // secret.pem looks like a key file
}

// One unusable folder fails the whole scan instead of being passed over, whether the path does not
// exist or names a regular file.
TEST_F(BuildReviewListTest, AFolderThatCannotBeScannedEndsTheRun) {
  tree_.file("afile", "x");
  for (const char* rel : {"missing", "afile"}) {
    auto list = build_review_list({tree_.path(rel)}, false, pack::default_scan_options(), repo::kDefaultFullBundleKib);
    ASSERT_FALSE(list) << rel;
    EXPECT_EQ(list.error().kind(), pack::PackError::Kind::Io);
    EXPECT_TRUE(list.error().message().starts_with(fmt::format("io error: cannot scan folder {}: ", tree_.text(rel))))
        << list.error().message();
  }
}

TEST_F(BuildReviewListTest, ACancelledScanReturnsNoPartialList) {
  make_repo("w/a");
  pack::ScanOptions options = pack::default_scan_options();
  auto flag = make_cancel_flag();
  // Set before the scan starts, so each call below meets a flag that is already raised.
  flag->store(true);
  options.cancel = flag;
  for (bool configs : {false, true}) {
    auto list = build_review_list({tree_.path("w")}, configs, options, repo::kDefaultFullBundleKib);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().kind(), pack::PackError::Kind::Cancelled);
  }
  // Only the configuration groups: cancelled while they are packed.
  tree_.file("home/.gitconfig", "[user]\n");
  // With no folders given, the cancel cannot come from the folder scan.
  auto configs_only = build_review_list({}, true, options, repo::kDefaultFullBundleKib);
  ASSERT_FALSE(configs_only);
  EXPECT_EQ(configs_only.error().kind(), pack::PackError::Kind::Cancelled);
}

TEST_F(BuildReviewListTest, WithoutGitRepositoriesArePartOfTheirFolderAndTheNoticeIsReturned) {
  make_repo("w/a");
  tree_.dir("emptybin");
  // PATH now names only an empty folder, so git cannot be started.
  platform::set_env("PATH", tree_.text("emptybin"));
  ::testing::internal::CaptureStdout();
  ReviewList first = build({"w"});
  ReviewList second = build({"w"});
  ReviewList none = build({});
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // The notice is handed back to the caller and not printed.
  EXPECT_EQ(printed, "");
  // The second scan reports the notice again, so it is not limited to once per process; the third
  // has no folders and therefore no notice.
  EXPECT_EQ(notices_, (std::vector<std::string>{"git not found: repositories are backed up as plain folders",
                                                "git not found: repositories are backed up as plain folders", ""}));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].kind, ItemKind::Folder);
  // Without git the repository is packed like any other subfolder, its .git included, and gets no
  // row of its own.
  EXPECT_TRUE(has_entry(first[0].item, "a/.git/HEAD"));
  EXPECT_TRUE(has_entry(first[0].item, "a/file"));
}

using testing::native;

// Builds a row with only the fields set here; entry paths are relative to `source`, which is
// written in POSIX form.
ReviewItem overlap_row(ItemKind kind, const std::string& source, std::vector<std::pair<EntryKind, std::string>> entries) {
  ReviewItem r;
  r.kind = kind;
  r.item.source = fs::path_from_utf8(native(source));
  for (auto& [t, p] : entries) {
    manifest::Entry e;
    e.t = t;
    e.p = p;
    r.item.entries.push_back(e);
  }
  return r;
}

// A folder row covers everything below its source, while a configuration row covers just its
// entries. For example, "../work/.cfg" under "/home" resolves to "/work/.cfg", which lies inside
// "/Work" once case is ignored. "/Workshop" does not, because whole components are compared and
// not leading characters.
TEST(ItemsOverlap, ComparesComponentsWithoutCase) {
  const auto work = overlap_row(ItemKind::Folder, "/Work", {});
  struct Case {
    ReviewItem other;
    bool overlap;
    const char* what;
  };
  ReviewItem nested_repo = overlap_row(ItemKind::Repo, "/work/r", {{EntryKind::File, "repo.json"}});
  ReviewItem work_with_nested = work;
  // Written in other case than the repository's own path, so the nested list must be matched
  // without case too.
  work_with_nested.nested_repos = {fs::path_from_utf8(native("/WORK/R"))};
  const Case cases[] = {
      {overlap_row(ItemKind::Folder, "/work/site", {}), true, "folder inside"},
      {overlap_row(ItemKind::Folder, "/", {}), true, "folder around"},
      {overlap_row(ItemKind::Folder, "/Workshop", {}), false, "name prefix only"},
      {overlap_row(ItemKind::Config, "/home", {{EntryKind::File, "x"}, {EntryKind::File, "../work/.cfg"}}), true,
       "config file inside the folder"},
      {overlap_row(ItemKind::Config, "/", {{EntryKind::File, "Work"}}), true, "a file at the folder's path"},
      {overlap_row(ItemKind::Config, "/", {{EntryKind::Folder, "a"}}), false, "unrelated folder"},
      {overlap_row(ItemKind::Config, "/", {{EntryKind::Link, ""}}), true, "link at a folder above"},
      {overlap_row(ItemKind::Config, "/elsewhere", {{EntryKind::File, "x"}}), false, "elsewhere"},
  };
  // The answer must not depend on which row comes first.
  for (const auto& c : cases) {
    EXPECT_EQ(items_overlap(work, c.other), c.overlap) << c.what;
    EXPECT_EQ(items_overlap(c.other, work), c.overlap) << c.what;
  }
  EXPECT_TRUE(items_overlap(work, nested_repo));
  // A folder that lists the repository as nested has left its files out, so nothing would be
  // stored twice.
  EXPECT_FALSE(items_overlap(work_with_nested, nested_repo));
  // Both rows name "/work/x", yet a configuration row and a repository row are not treated as
  // overlapping.
  EXPECT_FALSE(items_overlap(overlap_row(ItemKind::Config, "/work", {{EntryKind::File, "x"}}),
                             overlap_row(ItemKind::Repo, "/work", {{EntryKind::File, "x"}})));
}

}  // namespace
}  // namespace carrivo::selection
