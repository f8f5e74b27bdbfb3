#include "core/state/settings.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "platform/env.hpp"
#include "support/scoped_env.hpp"

namespace carrivo::state {
namespace {

constexpr std::array<const char*, 4> kNames = {"CARRIVO_URL", "CARRIVO_FAKE_NOW", "CARRIVO_FULL_BUNDLE_MAX_BYTES",
                                               "CARRIVO_TEST_ALLOW_FILE_REMOTE"};

class SettingsFromEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) env_.unset(name);
  }
  carrivo::testing::ScopedEnv env_;
};

TEST_F(SettingsFromEnv, NothingSetGivesTheDefaults) {
  const Settings s = settings_from_env();
  EXPECT_EQ(s.server_url, std::nullopt);
  EXPECT_EQ(s.fake_now, std::nullopt);
  EXPECT_EQ(s.full_bundle_max_bytes, std::nullopt);
  EXPECT_FALSE(s.allow_file_remotes);
}

// A test switch that opens local remotes to a restore: anything but the exact "1" leaves it shut.
TEST_F(SettingsFromEnv, LocalRemotesOnlyWithTheExactTestValue) {
  const std::pair<const char*, bool> cases[] = {{"1", true}, {"true", false}, {" 1", false},
                                                {"1 ", false}, {"", false},   {"0", false}};
  for (const auto& [value, allowed] : cases) {
    platform::set_env("CARRIVO_TEST_ALLOW_FILE_REMOTE", value);
    EXPECT_EQ(settings_from_env().allow_file_remotes, allowed) << '"' << value << '"';
  }
}

TEST_F(SettingsFromEnv, UnusableUrlsAndClocksAreLeftOutAndTheBundleLimitIsKeptAsWritten) {
  // (A value that is not UTF-8 is left out as well; the Windows environment cannot hold one, so no
  // row sets it here.)
  const std::pair<const char*, std::optional<std::string>> urls[] = {
      {"http://h:1/", "http://h:1/"}, {" \t ", std::nullopt}, {"", std::nullopt}};
  for (const auto& [value, kept] : urls) {
    platform::set_env("CARRIVO_URL", value);
    EXPECT_EQ(settings_from_env().server_url, kept) << value;
  }
  const std::pair<const char*, std::optional<std::string>> clocks[] = {
      {"2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"}, {"yesterday", std::nullopt}, {"", std::nullopt}};
  for (const auto& [value, kept] : clocks) {
    platform::set_env("CARRIVO_FAKE_NOW", value);
    EXPECT_EQ(settings_from_env().fake_now, kept) << value;
  }
  // Its reading (bytes to KiB, the default for nonsense) is the repository capture's.
  platform::set_env("CARRIVO_FULL_BUNDLE_MAX_BYTES", " 12abc");
  EXPECT_EQ(settings_from_env().full_bundle_max_bytes, " 12abc");
}

}  // namespace
}  // namespace carrivo::state
