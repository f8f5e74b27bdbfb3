// Test fixture for discovery: a fresh HOME and APPDATA (and configuration folder) in a temp tree.
// The home folder is found once per process, so each test runs in a process of its own (ctest).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/scoped_env.hpp"
#include "support/temp_tree.hpp"

namespace carrivo::discover::testing {

class DiscoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set("HOME", tree_.text("home"));
    set("APPDATA", tree_.text("appdata"));
    set("CARRIVO_HOME", tree_.text("carrivo"));
    set("LOCALAPPDATA", std::nullopt);
    set("USERPROFILE", std::nullopt);
    tree_.dir("home");
    tree_.dir("appdata");
  }
  void set(const std::string& name, const std::optional<std::string>& value) { env_.set(name, value); }

  carrivo::testing::TempTree tree_{"discover"};
  carrivo::testing::ScopedEnv env_;
};

}  // namespace carrivo::discover::testing
