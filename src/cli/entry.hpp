// The program: parses the command line, shows the expiry notice, runs one command and turns its
// result into the exit code.
#pragma once

#include <string>
#include <vector>

namespace carrivo::cli {

// Runs the program on `args` (the program path first) and returns the process exit code.
// Wipes the arguments (and its own copies of them) once they are decoded: they may hold the code.
int program_entry(std::vector<std::string>& args);

}  // namespace carrivo::cli
