/*
 * Checks the yes test and the conflict question without a console. Typed plays the user: it hands
 * out prepared answers, counts the questions and collects what the code writes, so a case can
 * check the choice and the number of repeats together.
 */
#include "cli/restore/questions.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace carrivo::cli::restore_cmd {
namespace {

TEST(RestoreQuestions, YesAnswers) {
  for (std::string_view a : {"y", "Y", "yes", "YeS"}) EXPECT_TRUE(is_yes_answer(a)) << a;
  // Near misses such as "ye" and "yess" must fail, since only whole words count.
  for (std::string_view a : {"", "n", "no", "ye", "yess", "oui"}) EXPECT_FALSE(is_yes_answer(a)) << a;
}

// Answers typed in order; nothing left means end of input.
struct Typed {
  std::deque<std::optional<std::string>> answers;
  int asked = 0;
  std::string written;
  Result<std::optional<ConflictPolicy>> ask() {
    return ask_conflict_policy(
        [&](std::string_view q) -> PromptResult {
          EXPECT_EQ(q, kConflictQuestion);
          ++asked;
          // Also ends the loop for a case whose answers are all refused, which would otherwise ask
          // forever.
          if (answers.empty()) return std::optional<std::string>{};
          auto a = answers.front();
          answers.pop_front();
          return a;
        },
        [&](std::string_view t) { written += t; });
  }
};

TEST(RestoreQuestions, ConflictQuestionAnswers) {
  struct Case {
    std::vector<std::optional<std::string>> typed;
    std::optional<ConflictPolicy> chosen;
    // Questions expected, counting the one that meets end of input: "stop" is refused, then the
    // second question finds nothing, giving 2.
    int asked;
  };
  const std::vector<Case> cases = {
      {{""}, ConflictPolicy::Backup, 1},
      {{"B"}, ConflictPolicy::Backup, 1},
      {{"Backup"}, ConflictPolicy::Backup, 1},
      {{"s"}, ConflictPolicy::Skip, 1},
      {{"SKIP"}, ConflictPolicy::Skip, 1},
      {{"Q"}, std::nullopt, 1},
      {{"quit"}, std::nullopt, 1},
      {{std::nullopt}, std::nullopt, 1},
      {{"x", "maybe", "s"}, ConflictPolicy::Skip, 3},
      {{"stop"}, std::nullopt, 2},  // not an answer here; then end of input
  };
  for (const Case& c : cases) {
    Typed t;
    t.answers.assign(c.typed.begin(), c.typed.end());
    auto r = t.ask();
    // Quitting is a success holding an empty optional, not an error, so this holds for the quit
    // cases too.
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.chosen);
    EXPECT_EQ(t.asked, c.asked);
    std::string again;
    // Each question after the first follows one refused answer, so three questions mean two hints.
    for (int i = 1; i < c.asked; ++i) again += "Please answer b, s or q.\n";
    EXPECT_EQ(t.written, again);
  }
}

}  // namespace
}  // namespace carrivo::cli::restore_cmd
