// The tests' Ctrl-C helper: `carrivo_ctrl_c <pid>` sends that process the interrupt a user's
// Ctrl-C gives. A program of its own because on Windows the sender joins the target's console and
// from then on ignores Ctrl-C, which the test program and the children it starts next must not.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/console.hpp"
#include "platform/interrupt.hpp"

int main(int argc, char** argv) {
  std::uint32_t pid = 0;
  const char* end = argc == 2 ? argv[1] + std::strlen(argv[1]) : nullptr;
  if (argc != 2 || std::from_chars(argv[1], end, pid).ptr != end || pid == 0) {
    carrivo::platform::console::write_stderr("usage: carrivo_ctrl_c <pid>\n");
    return 2;
  }
  if (auto sent = carrivo::platform::interrupt::send_interrupt(pid); !sent) {
    carrivo::platform::console::write_stderr("cannot send Ctrl-C: " + sent.error().message + "\n");
    return 1;
  }
  return 0;
}
