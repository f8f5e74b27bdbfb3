#include "cli/entry.hpp"
#include "platform/console.hpp"

int main(int argc, char** argv) {
  carrivo::platform::console::open_missing_standard_streams();
  return carrivo::cli::program_entry(carrivo::platform::console::command_line_args(argc, argv));
}
