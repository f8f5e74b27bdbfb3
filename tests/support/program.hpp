// Runs the built carrivo binary as a user would: arguments, environment, typed answers on standard
// input; gives back standard output, standard error and the exit code. Each ProgramEnv is a fresh
// user: its own configuration folder and home folder in a temporary folder, and none of the
// caller's carrivo variables.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "support/temp_tree.hpp"

namespace carrivo::testing {

struct ProgramResult {
  int exit_code = -1;  // -1 when the program was ended by a signal or did not start
  std::string out;
  std::string err;
};

class ProgramEnv {
 public:
  ProgramEnv();

  // CARRIVO_HOME: the configuration folder (not created until the program or a test does).
  const std::filesystem::path& config_dir() const { return config_; }
  const std::filesystem::path& home_dir() const { return home_; }
  const std::filesystem::path& root() const { return dir_.root(); }

  // Sets (or with nothing, removes) a variable for the runs that follow.
  void set(std::string name, std::optional<std::string> value);

  ProgramResult run(const std::vector<std::string>& args, std::string_view input = {}) const;
  // Any program (argv[0] a path, or a name looked up on PATH) in this user's environment; the
  // variable CARRIVO names the built carrivo.
  ProgramResult run_program(const std::vector<std::string>& argv, std::string_view input = {}) const;
  // Starts carrivo with all three streams piped, for tests that act while it runs (a Ctrl-C).
  // With `console_input`, standard input on Windows is the console the child gets, as for a user
  // typing at it (its reads are what a Ctrl-C meets at a question); elsewhere it stays a pipe.
  platform::process::Child start(const std::vector<std::string>& args, bool console_input = false) const;

 private:
  TempTree dir_{"program"};
  std::filesystem::path config_;
  std::filesystem::path home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_;
};

// The folder that holds the git this test process finds on PATH (under wine: the Windows git), if any.
std::optional<std::filesystem::path> git_folder();

// Lets this user's git commit under a fixed name and address, and carrivo take file remotes, for
// tests that make their repositories with the real git.
void set_git_user(ProgramEnv& env);
// Runs git in `dir` as this user and gives its standard output; a failure fails the test.
std::string run_git(const ProgramEnv& env, const std::filesystem::path& dir, std::vector<std::string> args);

// Gives the running child the interrupt of a user's Ctrl-C, through the Ctrl-C helper program.
::testing::AssertionResult send_ctrl_c(const platform::process::Child& child);

// Makes `rel` below `tree` (".exe" added on Windows) a copy of the stand-in program
// (tests/support/stand_in) that runs these steps; returns its path. Called again for the same
// `rel`, only the steps change.
std::string stand_in(const TempTree& tree, std::string rel, std::string_view steps);

// Writes a text file, creating its parent folders.
void write_text(const std::filesystem::path& p, std::string_view text);
bool path_exists(const std::filesystem::path& p);

}  // namespace carrivo::testing
