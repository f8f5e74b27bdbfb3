/*
 * Runs compare_with_stored_with on small manifests built in memory, one as the stored backup and
 * one as the new, and checks what it prints, what it asks and what it decides. compare() supplies
 * output, error and question callbacks that record into a Compared, so no terminal is needed. The
 * expected texts are whole strings: a change of wording, order or spacing in the comparison has to
 * be made here too. The cases cover the counts, the refusals with and without force, and the
 * answers to the final question.
 */
#include "cli/backup/update.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "support/manifest_entries.hpp"

namespace carrivo::cli::backup {
namespace {

using carrivo::testing::dir_entry;
using carrivo::testing::manifest_of;
using carrivo::testing::named_item;
using carrivo::testing::sized_file;
using manifest::Entry;
using manifest::EntryKind;
using manifest::Item;
using manifest::Manifest;

struct Compared {
  std::string out;
  std::string err;
  std::vector<std::string> asked;
  // Starts as Unchanged just to hold a value; compare() overwrites it with the real result.
  Result<UpdateDecision> decision = UpdateDecision::Unchanged;
};

// Runs one comparison with scripted answers, taken from the front, one per question. `note` ends
// up as the reason shown in brackets when a stored extension list is dropped.
Compared compare(const Manifest& stored, const Manifest& fresh, bool force, bool yes,
            std::deque<std::optional<std::string>> answers = {}, std::optional<std::string> note = {}) {
  Compared r;
  CompareIo io;
  io.out = [&](std::string_view t) { r.out += t; };
  io.err = [&](std::string_view t) { r.err += t; };
  io.ask = [&](std::string_view q) -> PromptResult {
    r.asked.emplace_back(q);
    // A question with no scripted answer left gets a result without a value, like end of input, so
    // the run still finishes and the test can look at `asked`.
    if (answers.empty()) return std::optional<std::string>{};
    auto a = answers.front();
    answers.pop_front();
    return a;
  };
  io.extension_note = std::move(note);
  r.decision = compare_with_stored_with(stored, fresh, force, yes, io);
  return r;
}

// In `work`, a.txt keeps its size but its time goes from 100 to 200, so it is changed; b.txt is
// equal; gone.txt is removed; new.txt is listed twice but counts as one added. The folder entries
// sub and other differ and count for nothing.
TEST(UpdateComparison, CountsFilesPerItemByPathSizeAndTime) {
  const Manifest stored = manifest_of(
      {named_item("work", {sized_file("a.txt", 1, 100), sized_file("b.txt", 2, 100),
                           sized_file("gone.txt", 3, 100), dir_entry("sub")}),
       named_item("repos-files/app", {sized_file("x", 1, 1)}), named_item("app", {sized_file("y", 1, 1)}),
       named_item("configs/extensions", {sized_file("vscode.txt", 1, 1)})},
      10485760);
  // Both files of the new item repos/app are added, so the total is 1 + 2 = 3. The three dropped
  // items hold one file each and join gone.txt for 4 removed.
  const Manifest fresh =
      manifest_of({named_item("work", {sized_file("a.txt", 1, 200),  // touched: same size, new time
                                       sized_file("b.txt", 2, 100), sized_file("new.txt", 5, 1),
                                       sized_file("new.txt", 5, 1),  // listed twice
                                       dir_entry("other")}),
                   named_item("repos/app", {sized_file("repo.json", 1, 1), sized_file("bundle", 9, 1)})},
                  2097152);
  const Compared r = compare(stored, fresh, false, true, {}, std::string("no VS Code or Zed extensions were found"));
  EXPECT_EQ(r.out,
            "\nChanges compared with the stored backup:\n"
            "  work: 1 added, 1 changed, 1 removed\n"
            "  repos/app: 2 added, 0 changed, 0 removed\n"
            "  repos-files/app: item no longer included, 1 removed\n"
            "  app: item no longer included, 1 removed\n"
            "  configs/extensions: item no longer included, 1 removed\n"
            "  Total: 3 added, 1 changed, 4 removed\n"
            "  Size: 10.0 MiB -> 2.0 MiB\n"
            "The stored backup has an extension list that this update will drop (no VS Code or Zed extensions were "
            "found).\n"
            "Note: repos-files/app is no longer stored (nothing in that repository needs a raw copy now).\n"
            "Note: app is now captured as a git repository (repos/app).\n");
  // Exactly 20 % of the stored size, and nothing lacking: no refusal.
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(r.decision);
  EXPECT_EQ(*r.decision, UpdateDecision::Proceed);
  // With `yes` set the update proceeds without a question.
  EXPECT_TRUE(r.asked.empty());
}

TEST(UpdateComparison, RefusalReasonsInTheirOrder) {
  const Item docs = named_item("docs", {sized_file("a", 1, 1)});
  struct Case {
    const char* what;
    Manifest stored;
    Manifest fresh;
    std::string err;
  };
  // The first case has a folder entry but no file, and 0 of 100 bytes, so it draws the empty and
  // the size message together. In the third, a fifth of 5242881 is 1048576.2, so 1048576 falls
  // just short; a stored size of 5242880 would meet the limit exactly.
  const Case cases[] = {
      {"empty new backup", manifest_of({docs}, 100), manifest_of({named_item("docs", {dir_entry("d")})}, 0),
       "Refusing to update: the new backup contains no files.\n"
       "Refusing to update: the new backup (0.0 MiB) is under 20% of the stored one (0.0 MiB).\n"},
      {"stored size 0 never triggers the 20% rule", manifest_of({docs}, 0), manifest_of({docs}, 0), ""},
      {"just under 20%", manifest_of({docs}, 5242881), manifest_of({docs}, 1048576),
       "Refusing to update: the new backup (1.0 MiB) is under 20% of the stored one (5.0 MiB).\n"},
      {"lacking items, history among them",
       manifest_of({docs, named_item("history/claude", {}), named_item("notes", {})}, 1),
       manifest_of({docs}, 1),
       "Refusing to update: the new backup lacks item(s) the stored one has: history/claude, notes.\n"
       "Refusing to update: The stored backup includes conversation history: add --history to keep it (or use "
       "--force to drop it).\n"},
      {"names compare with case", manifest_of({named_item("Docs", {sized_file("a", 1, 1)})}, 1),
       manifest_of({docs}, 1),
       "Refusing to update: the new backup lacks item(s) the stored one has: Docs.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // `yes` is true here, which shows that it answers the question but does not lift a refusal.
    const Compared refused = compare(c.stored, c.fresh, false, true);
    EXPECT_EQ(refused.err, c.err);
    if (c.err.empty()) {
      EXPECT_TRUE(refused.decision);
      continue;
    }
    ASSERT_FALSE(refused.decision);
    EXPECT_EQ(refused.decision.error().message(),
              "nothing was changed; check the folders, or use --force to update anyway");
    EXPECT_TRUE(refused.asked.empty());

    // Force lifts the refusal but not the question: the reasons are still printed, and with `yes`
    // off the answer "y" is needed.
    const Compared forced = compare(c.stored, c.fresh, true, false, {std::string("y")});
    EXPECT_EQ(forced.err, c.err + "--force given: updating anyway.\n");
    EXPECT_EQ(forced.asked, std::vector<std::string>{"Replace the stored backup with this one? [y/N] "});
    ASSERT_TRUE(forced.decision);
    EXPECT_EQ(*forced.decision, UpdateDecision::Proceed);
  }
}

TEST(UpdateComparison, OnlyPlainYesFormsReplace) {
  // Comparing a manifest with itself gives no reason to refuse, so the answer alone decides. A
  // missing answer (nullopt) leaves the backup as it is, just like an empty one.
  const Manifest m = manifest_of({named_item("docs", {sized_file("a", 1, 1)})}, 1);
  const std::pair<std::optional<std::string>, UpdateDecision> cases[] = {
      {"y", UpdateDecision::Proceed},        {"Y", UpdateDecision::Proceed},      {"yes", UpdateDecision::Proceed},
      {"Yes", UpdateDecision::Proceed},      {"YES", UpdateDecision::Proceed},    {"yEs", UpdateDecision::Unchanged},
      {"", UpdateDecision::Unchanged},       {"n", UpdateDecision::Unchanged},    {"sure", UpdateDecision::Unchanged},
      {std::nullopt, UpdateDecision::Unchanged},
  };
  for (const auto& [answer, expected] : cases) {
    const Compared r = compare(m, m, false, false, {answer});
    ASSERT_TRUE(r.decision) << answer.value_or("<end>");
    EXPECT_EQ(*r.decision, expected) << answer.value_or("<end>");
  }
}

}  // namespace
}  // namespace carrivo::cli::backup
