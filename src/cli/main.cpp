#include <string>
#include <vector>

#include "cli/entry.hpp"
#include "core/secret/secret.hpp"
#include "platform/console.hpp"
#include "platform/crash_dumps.hpp"

int main(int argc, char** argv) {
  // Before anything opens a file or a socket, which would otherwise take a missing descriptor 0.
  carrivo::platform::console::open_missing_standard_streams();
  carrivo::platform::console::keep_running_when_output_closes();
  // Before anything holds the code or a key.
  carrivo::platform::disable_crash_dumps();
  std::vector<std::string> args = carrivo::platform::console::command_line_args(argc, argv);
  // The entry wipes what it copies of the arguments; these are the program's first copies.
  const int code = carrivo::cli::program_entry(args);
  for (std::string& a : args) carrivo::wipe_string(a);
  return code;
}
