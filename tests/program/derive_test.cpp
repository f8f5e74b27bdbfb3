// derive and the expiry notice, through the real binary.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/program.hpp"

namespace carrivo::testing {
namespace {

// The lookup id of the sample code, from tests/support/kdf_known_answers.py.
constexpr const char* kSampleId = "8d810336a3579a7e2ede1f5247aac3df";

void write_state(const ProgramEnv& env, std::string_view last_backup) {
  write_text(
      env.config_dir() / "state.json",
      fmt::format(R"({{"folders":[],"last_backup":"{}","last_restore":null,"resume":[],"excluded":[]}})",
                  last_backup));
}

TEST(Derive, EveryTolerantFormGivesTheSameIdAndNoNotice) {
  ProgramEnv env;
  write_state(env, "2025-01-01T00:00:00Z");
  env.set("CARRIVO_FAKE_NOW", "2026-01-01T00:00:00Z");
  for (const char* form : {"MNPQ-4715-VW2R-H6JT", "mnpq4715vw2rh6jt", "MNPQ 4715 VW2R H6JT",
                           " mnpq-47I5-vw2r-h6jt\t", "MNPQ-47l5-VW2R-H6JT"}) {
    const auto r = env.run({"derive", form});
    EXPECT_EQ(r.exit_code, 0) << form;
    EXPECT_EQ(r.out, std::string(kSampleId) + "\n") << form;
    EXPECT_EQ(r.err, "") << form;
  }
}

TEST(Derive, WorksWithoutAConfigurationFolder) {
  ProgramEnv env;
  env.set("CARRIVO_HOME", (env.root() / "does" / "not" / "exist").string());
  const auto r = env.run({"derive", "MNPQ-4715-VW2R-H6JT"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, std::string(kSampleId) + "\n");
  EXPECT_FALSE(path_exists(env.root() / "does"));
}

TEST(Derive, InvalidCodesFailWithNothingOnStandardOutput) {
  ProgramEnv env;
  struct Case {
    const char* code;
    const char* err;
  };
  const Case cases[] = {
      {"MNPQ-4715-VW2R-H6JU", "Error: invalid code: the code contains a character that is not allowed\n"},
      {"MNPQ-4715-VW2R-H6J", "Error: invalid code: the code must have 16 characters (got 15)\n"},
      {"MNPQ-4715-VW2R-H6JTA", "Error: invalid code: the code must have 16 characters (got 17)\n"},
      {"MNPQ-4715-VW2R-H6J!X", "Error: invalid code: the code contains a character that is not allowed\n"},
      {"", "Error: invalid code: the code must have 16 characters (got 0)\n"},
      {"MNPQ\xE2\x80\x93"
       "4715-VW2R-H6JT",
       "Error: invalid code: the code contains a character that is not allowed\n"},
  };
  for (const auto& c : cases) {
    const auto r = env.run({"derive", c.code});
    EXPECT_EQ(r.exit_code, 1) << c.code;
    EXPECT_EQ(r.out, "") << c.code;
    EXPECT_EQ(r.err, c.err) << c.code;
  }
}

TEST(ProgramExpiryNotice, ComesFirstOnStandardErrorForEveryCommandButDerive) {
  ProgramEnv env;
  write_state(env, "2025-07-01T00:00:00Z");
  env.set("CARRIVO_FAKE_NOW", "2025-12-01T00:00:00Z");  // 153 days later
  const std::string notice =
      "Your backup was last used 153 days ago (backup or restore). Backups expire 180 days after they were "
      "last used (a restore or an update counts as use). Run `carrivo backup --code <YOUR CODE>` to refresh "
      "it, "
      "or restore it once.\n";
  // Before the code on the command line is even looked at.
  auto r = env.run({"delete", "not-a-code!"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            notice + "Error: that is not a valid code: the code contains a character that is not allowed\n");
  r = env.run({"list", "short"});
  EXPECT_EQ(r.err, notice + "Error: that is not a valid code: the code must have 16 characters (got 5)\n");
  r = env.run({"selfcheck", "--offline"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, notice);
  r = env.run({"backup"});
  EXPECT_EQ(r.err, notice + "Error: no folders given and none remembered; run `carrivo backup <FOLDER>...`\n");
  r = env.run({"restore", "CODE"});
  EXPECT_EQ(r.err, notice + "Error: no --target given and no terminal to ask on\n");

  // Not yet due: nothing.
  env.set("CARRIVO_FAKE_NOW", "2025-11-27T23:59:59Z");
  r = env.run({"selfcheck", "--offline"});
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace carrivo::testing
