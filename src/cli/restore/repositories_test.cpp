/*
 * Checks the repository report, the tally and the two policy tests on results and plans built by
 * hand, so no git command runs and no remote is contacted. The plan count is passed apart from the
 * results, which lets a test imitate an interrupted run by giving a count larger than the list.
 * Only the stop test may look at the disk, and it uses a path that must not exist.
 */
#include "cli/restore/repositories.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace carrivo::cli::restore_cmd {
namespace {

using repo::RepoOutcome;
using repo::RepoRestore;

// Sets just the name and the outcome; the other fields keep their defaults, and tests fill in what
// they need.
RepoRestore result(std::string name, RepoOutcome outcome) {
  RepoRestore r;
  r.name = std::move(name);
  r.outcome = std::move(outcome);
  return r;
}

TEST(RepositoriesReport, StepsNotesAndWhatWasNotProcessed) {
  std::vector<RepoRestore> results;
  RepoRestore ok = result("app", RepoOutcome::restored());
  ok.branch = "main";
  ok.short_head = "abc1234";
  // Each step is given as text, name, success, while the report prints the name first: "ok
  // clone: cloned".
  ok.steps = {{"cloned", "clone", true}, {"2 branches", "branches", true}};
  // Ten notes against a cap of eight, so the quiet report ends them with "2 more" and the verbose
  // one goes on to note 9.
  for (int i = 0; i < 10; ++i) ok.warnings.push_back(fmt::format("note {}", i));
  results.push_back(ok);
  RepoRestore bad = result("tool", RepoOutcome::aborted("clone failed"));
  // One good and one failed step: the quiet report must show only the failed one, with its escape
  // byte made visible.
  bad.steps = {{"cloned", "init", true}, {"no such remote\x1b", "clone", false}};
  bad.moved_aside = "/t/tool.bak-20260101-000000";
  bad.manual_clone_command = "git clone https://example.invalid/tool.git /t/tool";
  results.push_back(bad);

  // Three plans but two results, which gives the closing line about 1 repository not processed.
  const std::string quiet = render_repositories_report(3, results, false);
  EXPECT_EQ(quiet,
            "\nRepositories report\n"
            "  app: restored; branch main at abc1234; 0 file(s) overlaid, 0 deleted, 0 staged\n"
            "    note: note 0\n    note: note 1\n    note: note 2\n    note: note 3\n"
            "    note: note 4\n    note: note 5\n    note: note 6\n    note: note 7\n"
            "    ... and 2 more notes (use --verbose)\n"
            "  tool: FAILED: clone failed\n"
            "    existing folder renamed to /t/tool.bak-20260101-000000 (nothing was deleted)\n"
            "    you can run: git clone https://example.invalid/tool.git /t/tool\n"
            "    FAIL clone: no such remote\\u{1B}\n"
            "  1 repository(ies) were not processed (interrupted).\n");

  // Here the plan count equals the number of results, so the "not processed" line must be absent.
  const std::string verbose = render_repositories_report(2, results, true);
  EXPECT_NE(verbose.find("  app: restored; branch main at abc1234; 0 file(s) overlaid, 0 deleted, 0 staged\n"
                         "    ok   clone: cloned\n    ok   branches: 2 branches\n"),
            std::string::npos)
      << verbose;
  // The next repository follows note 9 directly, so no "more notes" line was added.
  EXPECT_NE(verbose.find("    note: note 9\n  tool:"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("    ok   init: cloned\n    FAIL clone: no such remote\\u{1B}\n"),
            std::string::npos);
  EXPECT_EQ(verbose.find("not processed"), std::string::npos);
}

TEST(RepositoriesReport, Tally) {
  struct Case {
    std::vector<RepoOutcome> outcomes;
    std::size_t plans;
    std::size_t failed;
    bool interrupted;
  };
  // Each row holds the outcomes, the plan count, the expected failures and the expected interrupt
  // flag. In the second row, aborted and incomplete give 2 failures. In the last, one plan without
  // any result counts as interrupted.
  const std::vector<Case> cases = {
      {{RepoOutcome::restored(), RepoOutcome::skipped("kept")}, 2, 0, false},
      {{RepoOutcome::aborted("x"), RepoOutcome::incomplete("y"), RepoOutcome::restored()}, 3, 2, false},
      {{RepoOutcome::restored(), RepoOutcome::interrupted()}, 3, 0, true},
      // Ctrl-C between two rebuilds leaves no Interrupted result, only plans without one.
      {{RepoOutcome::restored()}, 2, 0, true},
      {{}, 1, 0, true},
  };
  for (const Case& c : cases) {
    std::vector<RepoRestore> results;
    for (const auto& o : c.outcomes) results.push_back(result("r", o));
    const RepoTally t = tally_repositories(c.plans, results);
    EXPECT_EQ(t.failed, c.failed);
    EXPECT_EQ(t.interrupted, c.interrupted);
  }
}

TEST(RepositoriesReport, QuestionAndStopTests) {
  using restore::apply::ConflictPolicy;
  // One plan for each reason to ask or to stay silent; the assertions below depend on their order
  // and on the policies set here.
  RepoPlans plans(3);
  plans[0].item_name = "repos/a";  // existed
  plans[0].dest_exists = true;
  plans[1].item_name = "repos/b";  // cannot be restored: never asks, never stops
  plans[1].dest_exists = true;
  plans[1].cannot_restore = "bad record";
  plans[1].policy = ConflictPolicy::Stop;
  plans[2].item_name = "repos/c";  // did not exist
  // stopped_repo_plan looks for this path on disk because dest_exists is false, so it has to be
  // missing on the machine that runs the test.
  plans[2].destination = "/nonexistent-carrivo-test/c";
  plans[2].policy = ConflictPolicy::Stop;

  EXPECT_TRUE(repo_question_needed(plans, {}));
  // An item policy for repos/a settles the only open conflict, since repos/b cannot be restored
  // and repos/c has no existing folder.
  EXPECT_FALSE(repo_question_needed(plans, {{"repos/a", ConflictPolicy::Skip}}));
  // Plan 0 has a folder but not the policy 'stop', plan 1 cannot be restored, and plan 2 has no
  // folder.
  EXPECT_EQ(stopped_repo_plan(plans), nullptr);
  // Changing the policy alone makes plan 0 the match, and the address shows that the plan itself
  // is returned, not a copy.
  plans[0].policy = ConflictPolicy::Stop;
  EXPECT_EQ(stopped_repo_plan(plans), &plans[0]);
}

}  // namespace
}  // namespace carrivo::cli::restore_cmd
