/*
 * Checks the two halves of a working-tree capture: turning git's status into lists, then picking
 * files from those lists under the size and count limits. The first tests feed text straight to
 * the parser and the name checks. In the fixture tests a CaptureWork carries the state:
 * capture_working_tree_lists fills its lists, notes and warnings, and select_working_tree_files
 * then reads the lists and adds notes of its own, so the order of the two calls matters. The file
 * limit test fills a list by hand instead.
 */
#include "core/repo/capture/worktree.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/git/test_support.hpp"
#include "support/skip.hpp"

namespace carrivo::repo {
namespace {

using Paths = std::vector<std::string>;

// Ends each field with a NUL byte, as "-z" output does. A rename or copy takes two fields: the new
// path first, then its source.
std::string status_bytes(std::initializer_list<std::string_view> fields) {
  std::string out;
  for (auto f : fields) {
    out.append(f);
    out.push_back('\0');
  }
  return out;
}

TEST(StatusParse, EntriesLandInTheirLists) {
  const StatusLists s = parse_status(status_bytes({
      "R  new", "old",           // rename: the source is staged and deleted
      "C  copy", "orig",         // copy: the same, until the disk shows orig still exists
      " D gone", " A itа.txt",   // deleted in the work tree; intent to add
      "D  staged-rm", "M  mod", " M wt", "?? untracked", "!! ignored", "?? sub/", "?? a/.git/x", "?? a\\b",
      "?? bad\xff", "UU both", "AA added", "DD dd", "x", "",
  }));
  EXPECT_EQ(s.changed, (Paths{"new", "copy", "gone", "itа.txt", "mod", "wt", "both", "added"}));
  EXPECT_EQ(s.staged, (Paths{"new", "old", "copy", "orig", "staged-rm", "mod", "both", "added", "dd"}));
  EXPECT_EQ(s.deleted, (Paths{"old", "orig", "gone", "staged-rm", "dd"}));
  EXPECT_EQ(s.intent_to_add, Paths{"itа.txt"});
  EXPECT_EQ(s.untracked, Paths{"untracked"});
  EXPECT_EQ(s.nested, 1u);
  EXPECT_EQ(s.unsupported, 3u);
  EXPECT_TRUE(s.conflict);
  for (std::string_view conflict : {"UU x", "AA x", "DD x", "DU x", "UA x"}) {
    EXPECT_TRUE(parse_status(status_bytes({conflict})).conflict) << conflict;
  }
  // An A or D on one side only is an ordinary state. A conflict needs a U, or the same A or D on
  // both sides.
  EXPECT_FALSE(parse_status(status_bytes({"AM x", "D  y", "MD z"})).conflict);
}

TEST(WorktreeNames, SecretLookingAndSkippedFolders) {
  for (const char* secret : {".env", ".env.local", "id_ed25519", "my-secret.txt", "server.PEM", "vault.kdbx", "a.key",
                             "cert.p12", "TOP_SECRET"}) {
    EXPECT_TRUE(is_secret_looking_name(secret)) << secret;
  }
  // Near misses: "environment" lacks the leading dot, "id" the underscore and "kdbx" the dot,
  // while ".pem.txt" does not end in ".pem".
  for (const char* plain : {"environment", "id", "", ".pem.txt", "kdbx", "readme.md"}) {
    EXPECT_FALSE(is_secret_looking_name(plain)) << plain;
  }
  const Paths skip = {"node_modules", "target"};
  EXPECT_TRUE(under_skipped_folder("node_modules/x.js", skip));
  EXPECT_TRUE(under_skipped_folder("a/target/b/c", skip));
  EXPECT_FALSE(under_skipped_folder("node_modules", skip));
  // Folder names compare with exact case, unlike the secret patterns, where "server.PEM" matches.
  EXPECT_FALSE(under_skipped_folder("a/Node_Modules/x", skip));
  EXPECT_FALSE(under_skipped_folder("node_modules/x.js", {}));
}

class WorktreeTest : public git::testing::GitTest {
 protected:
  // Sets only the length of a new file, so that no test has to write 50 MiB of content. A failed
  // ASSERT ends just this helper, not the calling test.
  void sparse(std::string_view rel, std::uint64_t size) {
    tree_.file(rel);
    auto f = fs::File::open(tree_.path(rel), fs::OpenMode::ReadWrite);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->truncate(size));
  }
};

TEST_F(WorktreeTest, ListsAndSelectionOfARealRepository) {
  CARRIVO_SKIP_UNDER_WINE("wine creates no symbolic links, so r/sub, r/to-outside and r/to-file are missing and the deleted and untracked lists differ");
  make_repo("r");
  tree_.file("r/old", "o\n");
  tree_.file("r/gone", "g\n");
  tree_.file("r/CLAUDE.md", "tracked agent file\n");
  tree_.file("r/.gitignore", ".claude/\n*.log\nwith space/\n");
  tree_.file("r/sub/t.txt", "tracked, later reached through a link\n");
  git("r", {"add", "."});
  git("r", {"commit", "-q", "-m", "more"});
  // The tracked sub/t.txt now sits behind a link. Git sees the file as gone from its place, yet it
  // must not be listed as deleted or changed.
  ASSERT_TRUE(fs::rename_no_replace(tree_.path("r/sub"), tree_.path("moved")));
  tree_.link("r/sub", tree_.text("moved"), true);
  git("r", {"mv", "old", "new"});
  ASSERT_TRUE(fs::remove_file(tree_.path("r/gone")));
  tree_.file("r/new.txt", "intent\n");
  // "git add -N" records the path without its content, so new.txt counts as intent to add and not
  // as staged.
  git("r", {"add", "-N", "new.txt"});
  tree_.file("r/node_modules/x.js", "dep\n");
  tree_.file("r/lib/node_modules/y.js", "dep\n");
  tree_.file("r/with space/z", "ignored, below a skip name that makes no pathspec\n");
  tree_.file("r/node_modules.txt", "a file of that name is captured\n");
  tree_.file("r/debug.log", "ignored\n");
  tree_.file("r/.claude/settings.json", "{}\n");
  tree_.file("r/AGENTS.md", "untracked agent file\n");
  tree_.file("r/.env.local", "KEY=1\n");
  tree_.dir("outside");
  tree_.file("outside/secret.txt", "not ours\n");
  tree_.link("r/to-outside", tree_.text("outside"), true);
  tree_.link("r/to-file", "file");
  // 9 files at the cap and 48 MiB make 498 MiB: the next 50 MiB do not fit, 2 MiB after them do.
  for (char c = '1'; c <= '9'; ++c) sparse(std::string("r/big") + c, kFileCap);
  // One byte over the cap for a single file, while big1 to big9 sit exactly on it and are still
  // taken.
  sparse("r/e50", kFileCap + 1);
  sparse("r/h48", 48ull << 20);
  sparse("r/i50", kFileCap);
  sparse("r/j2", (2ull << 20) - 4096);  // the small files take a few bytes of the 500 MiB

  auto cand = inspect_repository(tree_.path("r"));
  ASSERT_TRUE(cand) << cand.error().message();
  CancelView no_cancel;
  CaptureWork work{*cand, git::GitContext{cand->path, no_cancel}, tree_.path("cap"), {}, {}, {}, {}};
  // CLAUDE.md is tracked and unchanged, so it stays out of the agent list, and "../escape" gives
  // no entry either.
  auto r = capture_working_tree_lists(work, {"node_modules", "with space"},
                                      {"CLAUDE.md", "AGENTS.md", ".claude/settings.json", "../escape"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(work.meta.staged, (Paths{"new", "old"}));
  EXPECT_EQ(work.meta.deleted, (Paths{"gone", "old"}));
  EXPECT_EQ(work.meta.intent_to_add, Paths{"new.txt"});
  // "gone" and "old" are no longer on disk, so they stand in meta.deleted but not here.
  EXPECT_EQ(work.lists[kChangedList], (Paths{"new", "new.txt"}));
  EXPECT_EQ(work.lists[kAgentList], (Paths{"AGENTS.md", ".claude/settings.json"}));
  EXPECT_EQ(work.lists[kUntrackedList],
            (Paths{".env.local", "AGENTS.md", "big1", "big2", "big3", "big4", "big5", "big6", "big7", "big8", "big9", "e50",
                   "h48", "i50", "j2", "node_modules.txt", "to-file"}));
  EXPECT_EQ(work.lists[kIgnoredList], (Paths{".claude/settings.json", "debug.log"}));
  // The three are node_modules/x.js, lib/node_modules/y.js and "with space/z".
  EXPECT_EQ(work.notes, Paths{"3 ignored or untracked files in dependency or build folders (node_modules, target, ...) "
                              "were not captured"});
  // to-outside, sub (untracked: git sees the link) and sub/t.txt (changed, below the link).
  EXPECT_EQ(work.file_warnings, Paths{"3 paths below or equal to links to folders were not captured"});

  const WorkingTreeSelection sel = select_working_tree_files(work);
  // Agent files first; then small, then large files, each group changed, untracked, ignored.
  EXPECT_EQ(sel.taken, (Paths{"AGENTS.md", ".claude/settings.json", "new", "new.txt", ".env.local", "node_modules.txt",
                              "to-file", "debug.log", "big1", "big2", "big3", "big4", "big5", "big6", "big7", "big8",
                              "big9", "h48", "j2"}));
  // Agent files count as ignored files even when they are untracked: AGENTS.md,
  // .claude/settings.json and debug.log make 3, and the other 16 of the 19 taken files are changed
  // or untracked.
  EXPECT_EQ(sel.changed_files, 16u);
  EXPECT_EQ(sel.ignored_files, 3u);
  // .env.local is the one taken name that matches a secret pattern.
  EXPECT_TRUE(sel.secret);
  EXPECT_TRUE(work.meta.files_secret_hint);
  // e50 is the file over the cap; i50 is the one that no longer fits in the total.
  EXPECT_EQ(work.file_warnings,
            (Paths{"3 paths below or equal to links to folders were not captured", "1 files over 50 MiB were not captured",
                   "1 files not captured (limit of 500 MiB or 20000 files per repository)"}));
  EXPECT_EQ(work.notes.back(), "1 files not captured (limit of 500 MiB or 20000 files per repository)");
}

TEST_F(WorktreeTest, FileLimitPerRepository) {
  // No git here: the selection only looks at the disk.
  RepoCandidate cand;
  cand.path = tree_.path("r");
  CancelView no_cancel;
  CaptureWork work{cand, git::GitContext{cand.path, no_cancel}, tree_.path("cap"), {}, {}, {}, {}};
  tree_.dir("r");
  // The inclusive bound makes 20001 empty files, one more than the limit, so f20000 is the one
  // left out.
  for (int i = 0; i <= 20000; ++i) {
    const std::string name = fmt::format("f{:05}", i);
    ASSERT_TRUE(fs::write_file(tree_.path("r/" + name), ""));
    work.lists[kChangedList].push_back(name);
  }
  const WorkingTreeSelection sel = select_working_tree_files(work);
  EXPECT_EQ(sel.taken.size(), 20000u);
  EXPECT_EQ(sel.taken.back(), "f19999");
  EXPECT_EQ(sel.changed_files, 20000u);
  EXPECT_FALSE(sel.secret);
  EXPECT_EQ(work.notes, Paths{"1 files not captured (limit of 500 MiB or 20000 files per repository)"});
}

// Counts of zero must add no text: an unchanged repository leaves both notes and warnings empty.
TEST_F(WorktreeTest, CleanRepositoryTakesNothing) {
  make_repo("r");
  auto cand = inspect_repository(tree_.path("r"));
  ASSERT_TRUE(cand);
  CancelView no_cancel;
  CaptureWork work{*cand, git::GitContext{cand->path, no_cancel}, tree_.path("cap"), {}, {}, {}, {}};
  ASSERT_TRUE(capture_working_tree_lists(work, {"node_modules"}, {}));
  const WorkingTreeSelection sel = select_working_tree_files(work);
  EXPECT_TRUE(sel.taken.empty());
  EXPECT_FALSE(sel.secret);
  EXPECT_TRUE(work.notes.empty());
  EXPECT_TRUE(work.file_warnings.empty());
}

}  // namespace
}  // namespace carrivo::repo
