/*
 * Tests of archive names, item keys, folder normalisation and the repository-item check. The
 * naming functions append what they hand out to the caller's list, so within a test each call
 * depends on the calls before it. Expected paths go through `native`, which lets one table of
 * POSIX-style paths serve each platform.
 */
#include "core/selection/archive_names.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/selection/item_keys.hpp"
#include "core/selection/test_support.hpp"
#include "support/skip.hpp"

namespace carrivo::selection {
namespace {

namespace fs = platform::fs;

using testing::native;

// The steps share one list, so their order matters: "Photos" clashes with the stored "photos" and
// becomes "Photos-2", then a second "photos" finds both taken and gets "-3" in its own spelling.
TEST(UniqueArchiveName, CountsUpPastTakenAndReservedNames) {
  std::vector<std::string> taken;
  const std::pair<std::string, std::string> steps[] = {
      {"photos", "photos"},      {"Photos", "Photos-2"},      {"photos", "photos-3"},  {"   ", "folder"},
      {"", "folder-2"},          {"Configs", "Configs-2"},    {"history-old", "history-old"},
      {"REPOS-FILES", "REPOS-FILES-2"},
      // Below a reserved name no suffix helps: a plain name is used instead of counting forever.
      {"repos/x", "folder-3"},
  };
  for (const auto& [name, want] : steps) EXPECT_EQ(unique_archive_name(taken, name), want) << name;
  // One name is stored for each call, blank and reserved input included.
  EXPECT_EQ(taken.size(), std::size(steps));
}

// Matching is by whole leading component without regard to case: "Configs/a/b" lies below
// "configs", while "reposx" and "my/repos" do not count.
TEST(UniqueArchiveName, ReservedNames) {
  for (std::string_view n : {"configs", "HISTORY", "repos", "repos-files", "repos/x", "Configs/a/b"})
    EXPECT_TRUE(is_reserved_archive_name(n)) << n;
  for (std::string_view n : {"history-old", "reposx", "configs2", "my/repos", ""})
    EXPECT_FALSE(is_reserved_archive_name(n)) << n;
}

TEST(UniqueRepoName, NeverEqualsATopLevelName) {
  std::vector<std::string> repos;
  EXPECT_EQ(unique_repo_name(repos, {"site"}, "Site"), "Site-r");
  repos = {"site-r"};
  EXPECT_EQ(unique_repo_name(repos, {"site"}, "Site"), "Site-r2");
  EXPECT_EQ(repos, (std::vector<std::string>{"site-r", "Site-r2"}));
  repos.clear();
  EXPECT_EQ(unique_repo_name(repos, {"other"}, "site"), "site");
  // The call above stored "site", so this clash is with a repository name and gets "-2"; "-r" is
  // for clashes with top-level names.
  EXPECT_EQ(unique_repo_name(repos, {"other"}, "site"), "site-2");
  // A top name that is itself "-r" pushes on to "-r2".
  repos.clear();
  EXPECT_EQ(unique_repo_name(repos, {"site", "SITE-R"}, "site"), "site-r2");
}

// Only "folder:" keys have their path normalised while matching, which is why the two "repo:"
// spellings differ.
TEST(ItemKeys, MatchWithoutCaseAndFolderKeysByPath) {
  struct Case {
    std::string a, b;
    bool match;
  };
  const Case cases[] = {
      {"FOLDER:" + native("/Work/./Site"), "folder:" + native("/work/site"), true},
      {"Folder:" + native("/work/x/../site/"), "folder:" + native("/WORK/SITE"), true},
      {"config:SSH", "config:ssh", true},
      {"HISTORY:Claude", "history:claude", true},
      {"repo:" + native("/x/."), "repo:" + native("/x"), false},
      {"config:ssh", "config:ssh2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(keys_match(c.a, c.b), c.match) << c.a << " vs " << c.b;
  EXPECT_EQ(folder_item_key(fs::path_from_utf8(native("/a/./b/"))), "folder:" + native("/a/b"));
  EXPECT_EQ(repo_item_key(fs::path_from_utf8(native("/a/b/.."))), "repo:" + native("/a"));
}

TEST(NormalizeFolders, DropsLaterDuplicatesWithoutRegardToCase) {
  auto p = [](const char* posix) { return fs::path_from_utf8(native(posix)); };
  // "/WORK/a/.." normalises to "/WORK" and equals "/Work" in lower case; the first spelling is the
  // one kept.
  const auto out = normalize_folders({p("/Work"), p("/work/"), p("/Other/./x/.."), p("/WORK/a/..")});
  EXPECT_EQ(out, (std::vector<fs::Path>{p("/Work"), p("/Other")}));
}

TEST(ItemNames, RepositoryItemsAreTheRecordsAndTheFilesOfRepositories) {
  // "repos/" passes with nothing after the slash, because the prefix alone decides.
  for (std::string_view n : {"repos/app", "repos-files/app", "repos/"}) EXPECT_TRUE(is_repo_item(n)) << n;
  for (std::string_view n : {"repos", "reposx", "repos-files", "docs/repos/app", "configs/git"})
    EXPECT_FALSE(is_repo_item(n)) << n;
}

}  // namespace
}  // namespace carrivo::selection
