// Test fixture: a fresh configuration folder in the temp folder, named by CARRIVO_HOME.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "support/scoped_env.hpp"

namespace carrivo::state {

// Gives each test its own root_, with home_ below it as the configuration folder, and removes the
// whole tree afterwards.
class TestHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random 64-bit suffix keeps tests that run at the same time apart.
    root_ = platform::temp_dir() / fmt::format("carrivo-test-{:016x}", platform::thread_random_u64());
    home_ = root_ / "home";
    // Only root_ is made here; home_ stays absent until write_state or the code under test creates
    // it.
    ASSERT_TRUE(platform::fs::create_dirs(root_));
    env_.set("CARRIVO_HOME", platform::fs::path_to_utf8(home_));
  }
  void TearDown() override { (void)platform::fs::remove_all(root_); }
  std::filesystem::path state_file() const { return home_ / "state.json"; }
  void write_state(const std::string& text) {
    ASSERT_TRUE(platform::fs::create_dirs(home_));
    ASSERT_TRUE(platform::fs::write_file(state_file(), text));
  }
  // A failed read yields a text that no expected state equals, so the comparison reports it.
  std::string read_state() { return platform::fs::read_file(state_file()).value_or("<missing>"); }

  carrivo::testing::ScopedEnv env_;
  std::filesystem::path root_;
  std::filesystem::path home_;
};

}  // namespace carrivo::state
