/*
 * Checks that the folder for pending repository captures is named after the current process id
 * under home_, and that removing it works whether it exists or not.
 */
#include "core/repo/capture/capture_folders.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "core/state/test_support.hpp"
#include "platform/env.hpp"
#include "support/skip.hpp"

namespace carrivo::repo {
namespace {

namespace fs = platform::fs;
using CaptureFolders = state::TestHome;

TEST_F(CaptureFolders, ThisProcessFolder) {
  const fs::Path pending = home_ / "pending";
  const fs::Path mine = pending / fmt::format("repos-{}", platform::current_pid());
  EXPECT_EQ(repos_pending_folder(), mine);
  EXPECT_EQ(remove_repos_pending_folder(), mine);  // nothing there: no complaint
  // The nested folder and file show that removal is recursive: repos-<pid> must go even when it
  // isn't empty.
  ASSERT_TRUE(fs::create_dirs(mine / "0"));
  ASSERT_TRUE(fs::write_file(mine / "0" / "repo.json", "{}"));
  EXPECT_EQ(remove_repos_pending_folder(), mine);
  EXPECT_TRUE(fs::is_missing(mine));
}

}  // namespace
}  // namespace carrivo::repo
