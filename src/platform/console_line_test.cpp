#include "platform/console_line.hpp"

#include <gtest/gtest.h>

#include <string>

namespace carrivo::platform::console {
namespace {

std::string keep(const std::string& bytes) {
  LineKeeper k;
  for (char c : bytes) k.add(c);
  return k.take();
}

TEST(LineKeeper, AnOverLongLineCostsNoMoreThanItsCap) {
  // A 1 MiB answer keeps its first kMaxLineKept bytes and its line end; a short one is kept whole.
  EXPECT_EQ(keep("DELETE\n"), "DELETE\n");
  EXPECT_EQ(keep("no line end"), "no line end");
  const std::string kept = keep(std::string(1 << 20, 'x') + "\n");
  EXPECT_EQ(kept, std::string(kMaxLineKept, 'x') + "\n");
  // A cut never splits a character: the one the cut would split goes whole.
  const std::string euro = "\xE2\x82\xAC";
  std::string line(kMaxLineKept - 1, 'a');
  line += euro + euro;
  EXPECT_EQ(keep(line), std::string(kMaxLineKept - 1, 'a'));
  line = std::string(kMaxLineKept - 3, 'a') + euro + "tail";
  EXPECT_EQ(keep(line + "\n"), std::string(kMaxLineKept - 3, 'a') + euro + "\n");
}

}  // namespace
}  // namespace carrivo::platform::console
