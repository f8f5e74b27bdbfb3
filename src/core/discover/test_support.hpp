// Test fixture for discovery: a fresh HOME and APPDATA (and configuration folder) in a temp tree.
// The home folder is found once per process, so each test runs in a process of its own (ctest).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.hpp"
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
  void TearDown() override {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        platform::set_env(it->first, *it->second);
      else
        platform::unset_env(it->first);
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    saved_.emplace_back(name, platform::get_env(name));
    if (value)
      platform::set_env(name, *value);
    else
      platform::unset_env(name);
  }

  carrivo::testing::TempTree tree_{"discover"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace carrivo::discover::testing
