#include "platform/console_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

struct Answer {
  bool end_of_input;
  std::wstring text;
  bool operator==(const Answer&) const = default;
};

// What the questions of one run get from what was typed, each taking one line as the console
// reader does.
std::vector<Answer> answers(std::wstring_view typed, std::size_t questions) {
  std::vector<Answer> out;
  std::size_t at = 0;
  for (std::size_t q = 0; q < questions; ++q) {
    ConsoleLine line;
    while (at < typed.size() && !line.take(typed[at++])) {
    }
    out.push_back({line.end_of_input(), line.text()});
  }
  return out;
}

TEST(ConsoleLine, CtrlZEndsInputAndTakesItsLineEndWithIt) {
  const struct {
    std::wstring_view typed;
    std::vector<Answer> got;
  } cases[] = {
      {L"\x1A\r\nyes\r\n", {{true, L""}, {false, L"yes\r\n"}}},
      {L"\x1A\r\n\x1A\r\n", {{true, L""}, {true, L""}}},
      {L"\x1Ano\r\n\r\n", {{true, L""}, {false, L"\r\n"}}},
      {L"a\x1A\r\nb\r\n", {{false, L"a\x1A\r\n"}, {false, L"b\r\n"}}},
      {L"\r\n\x1A\r\n", {{false, L"\r\n"}, {true, L""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(answers(c.typed, 2), c.got) << c.got.size();
}

}  // namespace
}  // namespace carrivo::platform::console
