#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/console.hpp"

namespace carrivo::platform::console {
namespace {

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
