#include "core/repo/capture/capture_folders.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "core/state/test_home.hpp"
#include "platform/env.hpp"
#include "support/skip.hpp"

namespace carrivo::repo {
namespace {

namespace fs = platform::fs;
using CaptureFolders = state::TestHome;

TEST_F(CaptureFolders, ThisProcessFolderAndTheStaleSweep) {
  const fs::Path pending = home_ / "pending";
  const fs::Path mine = pending / fmt::format("repos-{}", platform::current_pid());
  EXPECT_EQ(repos_pending_folder(), mine);
  EXPECT_EQ(remove_repos_pending_folder(), mine);  // nothing there: no complaint
  ASSERT_TRUE(fs::create_dirs(mine / "0"));
  ASSERT_TRUE(fs::write_file(mine / "0" / "repo.json", "{}"));
  EXPECT_EQ(remove_repos_pending_folder(), mine);
  EXPECT_TRUE(fs::is_missing(mine));

  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  struct Case {
    const char* name;
    std::int64_t age;
    bool kept;
  } cases[] = {
      {"repos-123", 2 * 86400, false}, {"repos-124", 3600, true},
      {"repos-125", 86400 + 60, false}, {"other-1", 2 * 86400, true},
      {"repos-future", -3600, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::create_dirs(pending / c.name / "0"));
    ASSERT_TRUE(fs::set_mtime(pending / c.name, now - c.age));
  }
  ASSERT_TRUE(fs::write_file(pending / "repos-x", "a file"));
  ASSERT_TRUE(fs::set_mtime(pending / "repos-x", now - 2 * 86400));
  const bool links = !platform::running_under_wine();
  if (links) {
    ASSERT_TRUE(fs::create_dirs(home_ / "target"));
    ASSERT_TRUE(fs::create_symlink(fs::path_to_utf8(home_ / "target"), pending / "repos-y", true));
  }
  remove_stale_repo_captures();
  for (const auto& c : cases) EXPECT_EQ(!fs::is_missing(pending / c.name), c.kept) << c.name;
  EXPECT_FALSE(fs::is_missing(pending / "repos-x"));
  if (links) {
    EXPECT_FALSE(fs::is_missing(pending / "repos-y"));
    EXPECT_FALSE(fs::is_missing(home_ / "target"));
  }
}

}  // namespace
}  // namespace carrivo::repo
