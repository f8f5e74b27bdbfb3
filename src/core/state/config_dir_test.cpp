/*
 * Checks the order in which config_dir() consults its variables, and how it treats empty, blank
 * and relative values.
 */
#include "core/state/config_dir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/env.hpp"
#include "support/scoped_env.hpp"

namespace carrivo::state {
namespace {

// Sets and restores the configuration variables around one test.
class ConfigEnv : public ::testing::Test {
 protected:
  static constexpr const char* kVars[] = {"CARRIVO_HOME", "APPDATA", "XDG_CONFIG_HOME", "HOME",
                                          "USERPROFILE"};
  void SetUp() override {
    // Values from the machine running the test would otherwise decide the result.
    for (const char* v : kVars) env_.unset(v);
  }
  carrivo::testing::ScopedEnv env_;
};

// Variables are added from the weakest to the strongest and earlier ones stay set, so each step
// shows that the new one wins over those before it. HOME, for example, is set while USERPROFILE
// still holds "/u".
TEST_F(ConfigEnv, RulesInOrder) {
  EXPECT_EQ(config_dir(), std::filesystem::path(".carrivo"));
  platform::set_env("USERPROFILE", "/u");
  EXPECT_EQ(config_dir(), std::filesystem::path("/u") / ".config" / "carrivo");
  platform::set_env("HOME", "/h");
  EXPECT_EQ(config_dir(), std::filesystem::path("/h") / ".config" / "carrivo");
  platform::set_env("XDG_CONFIG_HOME", "/x");
  EXPECT_EQ(config_dir(), std::filesystem::path("/x") / "carrivo");
  platform::set_env("APPDATA", "/a");
  EXPECT_EQ(config_dir(), std::filesystem::path("/a") / "carrivo");
  platform::set_env("CARRIVO_HOME", "");  // empty: ignored
  EXPECT_EQ(config_dir(), std::filesystem::path("/a") / "carrivo");
  platform::set_env("CARRIVO_HOME", "c");
  // A relative value stays relative.
  EXPECT_EQ(config_dir(), std::filesystem::path("c"));
  platform::set_env("CARRIVO_HOME", "  ");  // blanks count as a value
  EXPECT_EQ(config_dir(), std::filesystem::path("  "));
}

}  // namespace
}  // namespace carrivo::state
