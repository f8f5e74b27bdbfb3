/*
 * Checks both steps of the item policy handling: single texts through the parser, then parsed
 * pairs against a small hand-built manifest. Error messages are compared in full, so a change of
 * wording in the code has to be made here too.
 */
#include "cli/restore/item_policy.hpp"

#include <gtest/gtest.h>

namespace carrivo::cli::restore_cmd {
namespace {

TEST(ItemPolicy, ParsesPairsAndRefusesBadTexts) {
  struct Case {
    std::string text;
    // Holds the expected name when policy is set, and the whole error message when it is empty.
    std::string name_or_error;
    std::optional<ConflictPolicy> policy;
  };
  // The cases cover letter case, spaces kept in the name, the split at the first '=', and an empty
  // value, which leaves two spaces in its message.
  const std::vector<Case> cases = {
      {"folder/a=backup", "folder/a", ConflictPolicy::Backup},
      {"folder/a=STOP", "folder/a", ConflictPolicy::Stop},
      {" x =Skip", " x ", ConflictPolicy::Skip},
      {"noequals", "--item-policy noequals: expected NAME=backup|skip|stop", {}},
      {"a=b=skip", "--item-policy a=b=skip: unknown policy b=skip (use backup, skip or stop)", {}},
      {"a=", "--item-policy a=: unknown policy  (use backup, skip or stop)", {}},
      {"=skip", "--item-policy =skip: empty item name", {}},
      // The policy word is looked at before the name.
      {"=nope", "--item-policy =nope: unknown policy nope (use backup, skip or stop)", {}},
  };
  for (const Case& c : cases) {
    auto r = parse_item_policies({c.text});
    // ASSERT stops the test before a missing value or error would be read.
    if (c.policy) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0].name, c.name_or_error);
      EXPECT_EQ((*r)[0].policy, *c.policy);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.name_or_error);
      EXPECT_TRUE(r.error().causes().empty());
    }
  }
}

TEST(ItemPolicy, TableNamesMustBeItemsOfTheBackupExactly) {
  manifest::Manifest m;
  for (const char* name : {"Projects", "configs/git"}) {
    manifest::Item item;
    item.name = name;
    m.items.push_back(item);
  }

  // Three pairs over two names must give two entries, with the repeated name in first and last
  // place.
  auto pairs = parse_item_policies({"Projects=skip", "configs/git=stop", "Projects=backup"});
  ASSERT_TRUE(pairs);
  auto table = item_policy_table(*pairs, m);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->size(), 2u);
  EXPECT_EQ(table->at("Projects"), ConflictPolicy::Backup);  // the later one wins
  EXPECT_EQ(table->at("configs/git"), ConflictPolicy::Stop);

  // Parsing accepts the wrong letter case because it knows no item names; only the table step can
  // refuse it.
  auto wrong_case = parse_item_policies({"projects=skip"});
  ASSERT_TRUE(wrong_case);
  auto refused = item_policy_table(*wrong_case, m);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "--item-policy: no item named projects in this backup (items: Projects, configs/git)");
}

}  // namespace
}  // namespace carrivo::cli::restore_cmd
