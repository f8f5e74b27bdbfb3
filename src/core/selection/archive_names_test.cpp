#include "core/selection/archive_names.hpp"

#include <gtest/gtest.h>

#include "core/selection/item_keys.hpp"
#include "support/skip.hpp"

namespace carrivo::selection {
namespace {

namespace fs = platform::fs;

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
  EXPECT_EQ(taken.size(), std::size(steps));
}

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
  EXPECT_EQ(unique_repo_name(repos, {"other"}, "site"), "site-2");
  // A top name that is itself "-r" pushes on to "-r2".
  repos.clear();
  EXPECT_EQ(unique_repo_name(repos, {"site", "SITE-R"}, "site"), "site-r2");
}

TEST(ItemKeys, MatchWithoutCaseAndFolderKeysByPath) {
  CARRIVO_SKIP_ON_WINDOWS("the paths are POSIX paths");
  struct Case {
    std::string a, b;
    bool match;
  };
  const Case cases[] = {
      {"FOLDER:/Work/./Site", "folder:/work/site", true},
      {"Folder:/work/x/../site/", "folder:/WORK/SITE", true},
      {"config:SSH", "config:ssh", true},
      {"HISTORY:Claude", "history:claude", true},
      {"repo:/x/.", "repo:/x", false},
      {"config:ssh", "config:ssh2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(keys_match(c.a, c.b), c.match) << c.a << " vs " << c.b;
  EXPECT_EQ(folder_item_key(fs::path_from_utf8("/a/./b/")), "folder:/a/b");
  EXPECT_EQ(repo_item_key(fs::path_from_utf8("/a/b/..")), "repo:/a");
}

TEST(NormalizeFolders, DropsLaterDuplicatesWithoutRegardToCase) {
  CARRIVO_SKIP_ON_WINDOWS("the paths are POSIX paths");
  const auto out = normalize_folders({fs::path_from_utf8("/Work"), fs::path_from_utf8("/work/"),
                                      fs::path_from_utf8("/Other/./x/.."), fs::path_from_utf8("/WORK/a/..")});
  EXPECT_EQ(out, (std::vector<fs::Path>{fs::path_from_utf8("/Work"), fs::path_from_utf8("/Other")}));
}

}  // namespace
}  // namespace carrivo::selection
