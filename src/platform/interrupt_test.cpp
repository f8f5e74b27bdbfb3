#include "platform/interrupt.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/console.hpp"
#include "platform/env.hpp"

namespace carrivo::platform::interrupt {
namespace {

// In a death-test child, so that the signal mask and the waiting thread stay out of the test
// program: the callback runs on a thread other than the one that was interrupted, once per
// interrupt, and the last installed callback is the one that runs.
TEST(ConsoleInterrupt, EachSignalRunsTheLatestCallbackOnItsOwnThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static std::atomic<int> calls{0};
        static std::thread::id main_id = std::this_thread::get_id();
        (void)install_handler([] { std::_Exit(3); });
        (void)install_handler([] {
          if (std::this_thread::get_id() == main_id) std::_Exit(4);
          if (++calls == 2) {
            console::write_stderr("two interrupts\n");
            std::_Exit(0);
          }
        });
        if (!send_interrupt(current_pid())) std::_Exit(5);
        for (int i = 0; i < 1000 && calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!send_interrupt(current_pid())) std::_Exit(5);
        std::this_thread::sleep_for(std::chrono::seconds(20));
        std::_Exit(6);
      },
      ::testing::ExitedWithCode(0), "two interrupts");
}

}  // namespace
}  // namespace carrivo::platform::interrupt
