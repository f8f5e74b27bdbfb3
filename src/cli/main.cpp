#include "cli/entry.hpp"
#include "platform/console.hpp"

int main(int argc, char** argv) {
  return carrivo::cli::program_entry(carrivo::platform::console::command_line_args(argc, argv));
}
