// The program: parses the command line, shows the expiry notice, runs one command and turns its
// result into the exit code.
#pragma once

#include <string>
#include <vector>

namespace carrivo::cli {

// Runs the program on `args` (the program path first) and returns the process exit code.
int program_entry(const std::vector<std::string>& args);

}  // namespace carrivo::cli
