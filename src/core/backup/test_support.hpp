// Test fixture for the lock of a backup run: a fresh configuration folder with its pending folder,
// and lock files written there as another process leaves them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/state/pending.hpp"
#include "core/state/test_support.hpp"
#include "core/time/time.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace carrivo::backup::testing {

class LockTest : public state::TestHome {
 protected:
  static constexpr std::string_view kId = "0123456789abcdef0123456789abcdef";

  void SetUp() override {
    state::TestHome::SetUp();
    ASSERT_TRUE(platform::fs::create_dirs(state::pending_folder()));
  }
  platform::fs::Path lock_path() const { return state::pending_lock_file(kId); }
  // A lock of another process, last written `age` seconds ago.
  void foreign_lock(std::int64_t age, const std::string& text) {
    ASSERT_TRUE(platform::fs::write_file(lock_path(), text));
    ASSERT_TRUE(platform::fs::set_mtime(lock_path(), time::now_unix_seconds_clamped() - age));
  }
  // How a lock of this process begins.
  std::string mine() const { return fmt::format("pid {} ", platform::current_pid()); }
};

}  // namespace carrivo::backup::testing
