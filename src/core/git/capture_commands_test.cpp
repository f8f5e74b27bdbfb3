/*
 * Tests the capture commands partly against real git and partly against a scripted fake. A real
 * repository shows that config values, refs and an empty diff come back as promised. The fake
 * supplies what is hard to get from real git: malformed ref lines, oversized output, chosen
 * failures and the wording of bundle verify. It also echoes its arguments and environment, which
 * shows how the settings reach git.
 */
#include "core/git/capture_commands.hpp"

#include <gtest/gtest.h>

#include "core/git/test_support.hpp"

namespace carrivo::git {
namespace {

class CaptureCommandsTest : public testing::GitTest {
 protected:
  // A fake git that answers the filter query with nothing and runs `body` for everything else.
  void fake(std::string_view body) {
    // safe_git_command asks for the filter names before the real command is run, so without this
    // line the body would answer that query as well.
    fake_git("when *--get-regexp* exit 1\n" + std::string(body));
  }
  CancelView no_cancel_;
  platform::fs::Path folder_ = platform::fs::Path("/");
  // GitContext stores references, so the folder and the cancel view must live as long as it does.
  GitContext ctx_{folder_, no_cancel_};
};

TEST_F(CaptureCommandsTest, ConfigValuesAndRefsFromRealGit) {
  make_repo("r");
  git("r", {"config", "x.blank", "   "});
  git("r", {"config", "x.value", " v "});
  git("r", {"tag", "v1"});
  git("r", {"branch", "feature/x"});
  const platform::fs::Path repo = tree_.path("r");
  GitContext ctx{repo, no_cancel_};
  EXPECT_EQ(git_config_value(ctx, "x.value"), "v");
  EXPECT_EQ(git_config_value(ctx, "x.blank"), std::nullopt);
  EXPECT_EQ(git_config_value(ctx, "x.unset"), std::nullopt);
  const auto heads = list_refs(ctx, "refs/heads");
  // for-each-ref sorts by ref name, which puts feature/x before main.
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0].name, "feature/x");
  EXPECT_EQ(heads[1].name, "main");
  // The cut at 40 keeps the hex id and drops the line feed after it.
  EXPECT_EQ(heads[1].sha, git("r", {"rev-parse", "main"}).substr(0, 40));
  EXPECT_EQ(list_refs(ctx, "refs/tags").size(), 1u);
  EXPECT_EQ(list_refs(GitContext{tree_.path("nowhere"), no_cancel_}, "refs/heads").size(), 0u);

  // A clean tree writes no diff and no note.
  std::vector<std::string> notes;
  auto d = write_diff(ctx, tree_.root(), notes, "unstaged.diff", {"diff"});
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, std::nullopt);
  EXPECT_TRUE(notes.empty());
  EXPECT_TRUE(platform::fs::is_missing(tree_.path("unstaged.diff")));
}

TEST_F(CaptureCommandsTest, RefListingRules) {
  fake("out refs/tags/a\\tid1 \\nrefs/tagsx/y\\tid2\\nrefs/tags\\tid3\\nrefs/tags/\\tid4\\nno tab\\r\\nrefs/tags/b/c\\tid5\\r\\n\n"
       "out-repeat 10000 x\\n\nout refs/tags/late\\tid6\\n");
  const auto refs = list_refs(ctx_, "refs/tags");
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0], (BranchRef{"a", "id1"}));
  EXPECT_EQ(refs[1], (BranchRef{"b/c", "id5"}));
}

TEST_F(CaptureCommandsTest, DiffsTooLargeOrFailingBecomeNotes) {
  std::vector<std::string> notes;
  // 210000000 bytes is just over the limit of 209715200.
  fake("out-repeat 210000000 \\x00");
  auto d = write_diff(ctx_, tree_.root(), notes, "staged.diff", {"diff", "--cached"});
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, std::nullopt);
  fake("err fatal: bad revision\\n\nexit 128");
  d = write_diff(ctx_, tree_.root(), notes, "unstaged.diff", {"diff"});
  ASSERT_TRUE(d);
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "staged.diff is over 200 MiB and was not saved (the raw files are still captured)",
                       "unstaged.diff could not be made (git exited with 128: fatal: bad revision); the raw files are "
                       "still captured"}));
  EXPECT_TRUE(platform::fs::is_missing(tree_.path("staged.diff")));
  // The exit code is the same 128 as before, but this text gives the error a kind of its own, so
  // it comes back as an error.
  fake("err dubious ownership\\n\nexit 128");
  d = write_diff(ctx_, tree_.root(), notes, "unstaged.diff", {"diff"});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), RepoError::Kind::DubiousOwnership);
  // The settings reach git both ways, after the filter pairs.
  fake("out ${*}\\n${GIT_CONFIG_COUNT} ${GIT_CONFIG_KEY_4} ${GIT_CONFIG_KEY_10}=${GIT_CONFIG_VALUE_10}\\n");
  d = write_diff(ctx_, tree_.root(), notes, "staged.diff", {"diff", "--cached"});
  ASSERT_TRUE(d && *d == "staged.diff");
  const std::string written = platform::fs::read_file(tree_.path("staged.diff")).value_or("");
  EXPECT_NE(written.find("-c diff.srcPrefix=a/ -c diff.dstPrefix=b/ -c color.ui=false -c core.quotepath=off diff "
                         "--cached\n11 diff.noprefix color.ui=false\n"),
            std::string::npos)
      << written;
}

TEST_F(CaptureCommandsTest, StandaloneBundles) {
  struct Case {
    std::string verify;
    std::string heads;
    bool standalone;
  } cases[] = {
      {"The bundle RECORDS A COMPLETE HISTORY.", "abc refs/heads/main", true},
      {"The bundle records a complete history. The bundle Requires These 2 refs", "abc refs/heads/main", false},
      {"The bundle records a complete history.", "", false},
      {"The bundle requires this ref: abc", "abc refs/heads/main", false},
  };
  for (const auto& c : cases) {
    fake("when *verify* out " + c.verify + "\\n\nwhen *list-heads* out " + c.heads);
    auto r = bundle_is_standalone(ctx_, tree_.path("b.bundle"));
    ASSERT_TRUE(r) << c.verify;
    EXPECT_EQ(*r, c.standalone) << c.verify;
  }
  // A bundle that git rejects is an error, not a plain false.
  fake("err error: not a bundle\\n\nexit 1");
  auto r = bundle_is_standalone(ctx_, tree_.path("b.bundle"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "git: git exited with 1: error: not a bundle");
}

}  // namespace
}  // namespace carrivo::git
