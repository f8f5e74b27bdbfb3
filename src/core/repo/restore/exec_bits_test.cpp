/*
 * Checks both sources of the executable flag: the mode lines of a staged diff, and recorded modes
 * compared with HEAD. The first test reads a written diff and needs no repository. The others
 * share a fixture whose commit holds a plain file, an executable one and a link, and they judge
 * restore_exec_bits by the step, the warnings and the index it leaves behind.
 */
#include "core/repo/restore/exec_bits.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/git/test_support.hpp"
#include "support/temp_tree.hpp"
#include "support/skip.hpp"

namespace carrivo::repo {
namespace {

namespace fs = platform::fs;

TEST(ExecBitsFromDiff, ModeLinesOfPlainHeadersOnly) {
  testing::TempTree tree("modes");
  // Longer than the 4096 bytes that a diff line may have.
  const std::string long_line(5000, 'x');
  tree.file("staged.diff",
            "diff --git a/run.sh b/run.sh\n"
            "new file mode 100755\n"
            "diff --git a/tool b/tool\n"
            "old mode 100755\n"
            "new mode 100644\n"
            "diff --git a/old.sh b/new.sh\n"  // a rename: its modes are not taken
            "new mode 100755\n"
            "diff --git \"a/q\\tx\" \"b/q\\tx\"\n"
            "new mode 100755\n"
            "diff --git a/other.sh b/other.sh\n"  // not staged
            "new mode 100755\n"
            "diff --git a/long.sh b/long.sh\n" +
                long_line + "\n"  // skipped whole: the current path stays
                "new mode +100755\n"
                "diff --git a/bad.sh b/bad.sh\n"
                "new mode +\n"
                "new mode 9\n");
  // old.sh and new.sh are in the set, so their absence from the result comes from the refused
  // rename header, while other.sh is dropped only because the set lacks it. bad.sh has no valid
  // octal mode and gets no entry.
  const std::unordered_set<std::string> staged = {"run.sh", "tool", "new.sh", "old.sh", "long.sh", "bad.sh"};
  EXPECT_EQ(mode_changes_from_diff(tree.path("staged.diff"), staged),
            (ModeChanges{{"long.sh", true}, {"run.sh", true}, {"tool", false}}));
  EXPECT_TRUE(mode_changes_from_diff(tree.path("missing.diff"), staged).empty());
}

// HEAD holds a.sh as 100644, b.sh as 100755 and link as 120000; the expected results below build
// on these three modes.
class ExecBits : public git::testing::GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    // A skip in the base SetUp ends only that function, so it has to be checked before the
    // repository is made.
    if (IsSkipped()) return;
    make_repo("repo");
    tree_.file("repo/a.sh", "a");
    tree_.file("repo/b.sh", "b");
    if (carrivo::test::kWindows) {
      // Windows files carry no execute bit and the Windows git takes none from them, nor (without
      // the privilege, or under wine at all) a link from the folder: the index is given both directly.
      git("repo", {"add", "--chmod=+x", "b.sh"});
      git("repo", {"add", "a.sh"});
      std::string blob = git("repo", {"hash-object", "-w", "--stdin"}, "a.sh");
      while (!blob.empty() && (blob.back() == '\n' || blob.back() == '\r')) blob.pop_back();
      // Git stores a link as a blob holding its target, here "a.sh", under mode 120000.
      git("repo", {"update-index", "--add", "--cacheinfo", "120000," + blob + ",link"});
    } else {
      ASSERT_TRUE(fs::set_mode(tree_.path("repo/b.sh"), 0755));
      ASSERT_TRUE(fs::create_symlink("a.sh", tree_.path("repo/link")));
      git("repo", {"add", "a.sh", "b.sh", "link"});
    }
    git("repo", {"commit", "-q", "-m", "modes"});
    ctx_.destination = tree_.path("repo");
  }
  // Leaves the entry kind at its default, which must be File, or names_in_set would pass the entry
  // over.
  static manifest::Entry file(std::string p, std::uint32_t mode) {
    manifest::Entry e;
    e.p = std::move(p);
    e.mode = mode;
    return e;
  }
  RebuildContext ctx_;
  RepoPlan plan_;
};

// A recorded 0644 is what every file of a Windows backup carries: it never takes an execute bit away.
TEST_F(ExecBits, RecordedModesAreComparedWithHead) {
  // Only a.sh changes, from 100644 to executable. The link is no regular file in HEAD, and new.sh
  // is not in HEAD at all.
  plan_.files_entries = {file("a.sh", 0755), file("b.sh", 0644), file("link", 0755), file("new.sh", 0755),
                         file("file", 0644)};
  restore_exec_bits(ctx_, plan_, {"a.sh", "b.sh", "link", "new.sh", "file"});
  ASSERT_EQ(ctx_.result.steps.size(), 1u);
  EXPECT_EQ(ctx_.result.steps[0].name, "modes");
  EXPECT_EQ(ctx_.result.steps[0].text, "1 mode change(s) staged, 0 not staged");
  EXPECT_TRUE(ctx_.result.steps[0].ok);
  auto mode_of = [&](const std::string& path) { return git("repo", {"ls-files", "-s", path}).substr(0, 6); };
  EXPECT_EQ(mode_of("a.sh"), "100755");
  EXPECT_EQ(mode_of("b.sh"), "100755");
  EXPECT_EQ(mode_of("link"), "120000");
}

TEST_F(ExecBits, NothingToChangeAddsNoStep) {
  // Both recorded modes agree with HEAD, so the map stays empty and no update-index runs.
  plan_.files_entries = {file("a.sh", 0644), file("b.sh", 0755)};
  restore_exec_bits(ctx_, plan_, {"a.sh", "b.sh"});
  EXPECT_TRUE(ctx_.result.steps.empty());
}

TEST_F(ExecBits, FailuresAreNamedUnlessTheFilesAreSecret) {
  tree_.file("staged.diff", "diff --git a/x.sh b/x.sh\nnew file mode 100755\ndiff --git a/y.sh b/y.sh\nnew file mode 100755\n");
  plan_.staged_diff_path = tree_.path("staged.diff");
  // The names in the warning come out sorted, because the changes are kept in a map.
  restore_exec_bits(ctx_, plan_, {"x.sh", "y.sh"});  // neither is in the index
  EXPECT_EQ(ctx_.result.steps.at(0).text, "0 mode change(s) staged, 2 not staged");
  EXPECT_FALSE(ctx_.result.steps[0].ok);
  EXPECT_EQ(ctx_.result.warnings, std::vector<std::string>{"mode change not staged for 2 path(s): x.sh, y.sh"});
  // A fresh context, so that the warnings of the first run do not mix with those of the second.
  RebuildContext secret_ctx;
  secret_ctx.destination = ctx_.destination;
  plan_.files_secret = true;
  restore_exec_bits(secret_ctx, plan_, {"x.sh", "y.sh"});
  EXPECT_EQ(secret_ctx.result.warnings, std::vector<std::string>{"mode change not staged for 2 path(s)"});
}

}  // namespace
}  // namespace carrivo::repo
