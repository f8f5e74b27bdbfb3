// Lines of the commands' results on standard output.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/console.hpp"

namespace carrivo::cli {

inline void print_line(std::string_view text) {
  std::string s(text);
  s += '\n';
  platform::console::write_stdout(s);
}

}  // namespace carrivo::cli
