// The program's command line as a user meets it: the real binary, its texts and exit codes.
#include <gtest/gtest.h>

#include "support/program.hpp"

namespace carrivo::testing {
namespace {

const std::string kRootHelp =
    "Encrypted environment backup and restore\n"
    "\n"
    "Usage: carrivo <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  backup     Back up folders and get a code\n"
    "  restore    Restore a backup from its code\n"
    "  list       List discovered items, or the items in a backup\n"
    "  delete     Delete a backup\n"
    "  selfcheck  Run the built-in correctness checks\n"
    "  derive     Print the lookup id derived from a code\n"
    "  help       Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n";

const std::string kDeleteHelp =
    "Delete a backup\n"
    "\n"
    "Usage: carrivo delete [OPTIONS] <CODE>\n"
    "\n"
    "Arguments:\n"
    "  <CODE>  Code of the backup to delete\n"
    "\n"
    "Options:\n"
    "  -y, --yes        Do not ask for confirmation\n"
    "      --url <URL>  Server base URL (default: CARRIVO_URL or the built-in one)\n"
    "  -h, --help       Print help\n";

// A state whose last backup is long past, so that the expiry notice is due.
void write_old_state(const ProgramEnv& env) {
  write_text(
      env.config_dir() / "state.json",
      R"({"folders":[],"last_backup":"2020-01-01T00:00:00Z","last_restore":null,"resume":[],"excluded":[]})");
}

TEST(Program, NoArgumentsShowsTheHelpAsAnError) {
  ProgramEnv env;
  const auto r = env.run({});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kRootHelp);
}

TEST(Program, HelpAndVersionOnStandardOutput) {
  ProgramEnv env;
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}}) {
    const auto r = env.run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kRootHelp);
    EXPECT_EQ(r.err, "");
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"-V"}}) {
    const auto r = env.run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "carrivo 0.1.0\n");
    EXPECT_EQ(r.err, "");
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"help", "delete"}, {"delete", "--help"}}) {
    const auto r = env.run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kDeleteHelp);
    EXPECT_EQ(r.err, "");
  }
}

TEST(Program, UsageErrorsGoToStandardErrorWithCodeTwoAndNoNotice) {
  ProgramEnv env;
  write_old_state(env);
  env.set("CARRIVO_FAKE_NOW", "2026-01-01T00:00:00Z");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"nosuch"},
       "error: unrecognized subcommand 'nosuch'\n\nUsage: carrivo <COMMAND>\n\n"
       "For more information, try '--help'.\n"},
      {{"delete"},
       "error: the following required arguments were not provided:\n  <CODE>\n\n"
       "Usage: carrivo delete [OPTIONS] <CODE>\n\nFor more information, try '--help'.\n"},
      {{"restore", "X", "--on-conflict", "Skip"},
       "error: invalid value 'Skip' for '--on-conflict <ON_CONFLICT>'\n  [possible values: backup, skip, "
       "stop]\n\n"
       "Usage: carrivo restore [OPTIONS] <CODE>\n\nFor more information, try '--help'.\n"},
      {{"list", "--url", "a", "--url", "b"},
       "error: the argument '--url <URL>' cannot be used multiple times\n\n"
       "Usage: carrivo list [OPTIONS] [CODE]\n\nFor more information, try '--help'.\n"},
      {{"backup", "--yes=true"},
       "error: unexpected value 'true' for '--yes' found; no more were expected\n\n"
       "Usage: carrivo backup [OPTIONS] [FOLDERS]...\n\nFor more information, try '--help'.\n"},
      {{"selfcheck", "--off"},
       "error: unexpected argument '--off' found\n\n"
       "Usage: carrivo selfcheck [OPTIONS]\n\nFor more information, try '--help'.\n"},
      {{"derive", "-y", "X"},
       "error: unexpected argument '-y' found\n\n"
       "Usage: carrivo derive <CODE>\n\nFor more information, try '--help'.\n"},
  };
  for (const auto& c : cases) {
    const auto r = env.run(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Program, RestoreDecodesItsOptionsAndNeedsATarget) {
  ProgramEnv env;
  // With input redirected there is nobody to ask for the target.
  auto r = env.run({"restore", "CODE", "--on-conflict", "stop"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: no --target given and no terminal to ask on\n");
}

}  // namespace
}  // namespace carrivo::testing
