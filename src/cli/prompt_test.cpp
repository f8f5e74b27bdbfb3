/*
 * Drives prompt_line_with through a scripted console and checks is_yes against a table of answers.
 * FakeConsole queues the lines to be read and gathers what is written, so a test sees both the
 * answer and the exact question text. No real terminal is touched.
 */
#include "cli/prompt.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace carrivo::cli {
namespace {

// Each ask takes one entry from `lines`, which may be a line, an end of input or a read error;
// `written` grows over all questions.
struct FakeConsole {
  std::string written;
  std::deque<platform::IoResult<std::optional<std::string>>> lines;

  PromptResult ask(std::string_view q) {
    return prompt_line_with(
        q, [&](std::string_view t) { written += t; },
        [&]() -> platform::IoResult<std::optional<std::string>> {
          // An empty queue acts as end of input, so a test need not queue one.
          if (lines.empty()) return std::optional<std::string>{};
          auto l = std::move(lines.front());
          lines.pop_front();
          return l;
        });
  }
};

// A bare line end gives an empty answer, while end of input gives none. Only the ends are trimmed:
// "inner  blanks kept" keeps its two blanks.
TEST(PromptLine, AnswersAreTrimmedAndEmptyDiffersFromNone) {
  struct Case {
    std::optional<std::string> line;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {"  yes \t\r\n", "yes"},
      {"\n", ""},
      {"last line without end", "last line without end"},
      {"inner  blanks kept\n", "inner  blanks kept"},
      {"\xC2\xA0"
       "DELETE\xE3\x80\x80\n",
       "DELETE"},                    // no-break and ideographic space
      {std::nullopt, std::nullopt},  // end of input
  };
  for (const auto& c : cases) {
    FakeConsole con;
    con.lines.push_back(c.line);
    auto r = con.ask("Apply? [y/N] ");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.answer) << c.line.value_or("<eof>");
    EXPECT_EQ(con.written, "Apply? [y/N] ");
  }
}

// The failure is wrapped: report() shows the cause below the context line, while message() gives
// the context line alone.
TEST(PromptLine, ReadFailureAndBadUtf8AreErrors) {
  FakeConsole con;
  con.lines.push_back(std::unexpected(platform::IoError::other("Input/output error (os error 5)")));
  auto r = con.ask("q ");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().report(),
            "cannot read from the terminal\n\nCaused by:\n    Input/output error (os error 5)\n");

  // The byte FF occurs nowhere in valid UTF-8. The first entry has been taken, so this one is next
  // in the queue.
  con.lines.push_back(std::string("ab\xFF\n"));
  r = con.ask("q ");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "cannot read from the terminal");
}

// The third question finds the queue empty and gets no answer, yet its text is still written.
TEST(PromptLine, EachQuestionTakesItsOwnLine) {
  FakeConsole con;
  con.lines.push_back(std::string("first\n"));
  con.lines.push_back(std::string("second\n"));
  EXPECT_EQ(*con.ask("a "), "first");
  EXPECT_EQ(*con.ask("b "), "second");
  EXPECT_EQ(*con.ask("c "), std::nullopt);
  EXPECT_EQ(con.written, "a b c ");
}

// Known answers, question by question: the four rules differ in letter case and in the empty answer.
TEST(YesAnswers, EachQuestionHasItsOwnRule) {
  struct Case {
    std::string_view answer;
    bool back_up_ticked, replace_backup, remove_upload, apply_restore;
  };
  // "Yes" and "YES" set RemoveUnfinishedUpload apart from ReplaceBackup. "yEs" passes only where
  // case is folded, and the empty answer only for BackUpTicked.
  const Case cases[] = {
      {"", true, false, false, false},      {"y", true, true, true, true},       {"Y", true, true, true, true},
      {"yes", true, true, true, true},      {"Yes", true, true, false, true},    {"YES", true, true, false, true},
      {"yEs", true, false, false, true},    {"n", false, false, false, false},   {"no", false, false, false, false},
      {"ye", false, false, false, false},   {"yess", false, false, false, false}, {"e", false, false, false, false},
      {"oui", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_yes(YesQuestion::BackUpTicked, c.answer), c.back_up_ticked) << c.answer;
    EXPECT_EQ(is_yes(YesQuestion::ReplaceBackup, c.answer), c.replace_backup) << c.answer;
    EXPECT_EQ(is_yes(YesQuestion::RemoveUnfinishedUpload, c.answer), c.remove_upload) << c.answer;
    EXPECT_EQ(is_yes(YesQuestion::ApplyRestore, c.answer), c.apply_restore) << c.answer;
  }
}

}  // namespace
}  // namespace carrivo::cli
