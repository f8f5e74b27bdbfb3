/*
 * Runs the repository capture against real git repositories built in a test tree and checks what
 * it leaves on disk, what it reports and how it fails. One test covers number parsing alone; the
 * others share a fixture that inspects a repository, captures it into a pending folder and reads
 * back the repo.json found there. Where a bundle or a diff comes out, git itself verifies, clones,
 * fetches or applies it, so the expectations don't rest on the capture's own word. Notes and entry
 * names are mostly compared as whole ordered lists, so an added or reordered one breaks them.
 */
#include "core/repo/capture/capture.hpp"

#include <gtest/gtest.h>

#include "core/cancel/cancel.hpp"
#include "core/git/test_support.hpp"
#include "core/pack/archive_writer.hpp"
#include "core/repo/capture/bundle.hpp"
#include "core/repo/capture/repo_meta.hpp"
#include "support/pseudo_random.hpp"
#include "support/skip.hpp"

namespace carrivo::repo {
namespace {

using Paths = std::vector<std::string>;

// The first line with the exact label and a readable number wins: "size-pack: +7" gives 7 and the
// later 100 is not reached, while "size: x" is passed over for "size: 5". With no readable number
// the result is 0.
TEST(HistoryNumbers, KibFieldsAndTheFullBundleLimit) {
  const std::string counts = "count: 3\nsize: 12\nsize-pack: +7\nsize-garbage: 99\nsize-pack: 100\n";
  EXPECT_EQ(parse_kib_field(counts, "size:"), 12u);
  EXPECT_EQ(parse_kib_field(counts, "size-pack:"), 7u);
  EXPECT_EQ(parse_kib_field("size: x\nsize: 5\n", "size:"), 5u);
  EXPECT_EQ(parse_kib_field("size: -\nsize: +\n", "size:"), 0u);

  // The limit comes in as text in bytes and goes out in whole KiB, rounded down: 2048 gives 2,
  // 1023 gives 0, and 2^64 - 1 gives 2^54 - 1. Unset, negative, fractional, suffixed or
  // overflowing text (21 nines) gives the default 1048576 instead of an error. Spaces around the
  // number and a leading plus are accepted.
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {std::nullopt, 1048576}, {" +2048 ", 2},       {"1023", 0},     {"-5", 1048576},
      {"1.5", 1048576},        {"12abc", 1048576},   {"", 1048576},   {"+", 1048576},
      {std::string(21, '9'), 1048576},               {"18446744073709551615", 18014398509481983},
  };
  for (const auto& [value, kib] : cases) EXPECT_EQ(full_bundle_limit_kib(value), kib) << value.value_or("<unset>");
}

// make_work() builds the common starting state, capture() runs the code under test on one
// repository of the tree, and the two static helpers turn its result into values that can be
// compared. git() returns the command's output with its line end, which is why hashes are cut with
// substr(0, 40) or compared with "\n" added.
class CaptureTest : public git::testing::GitTest {
 protected:
  // A bare origin with two commits, and a clone "work" with two unpushed commits, a staged and an
  // unstaged change and an untracked file.
  void make_work() {
    make_repo("src");
    tree_.file("src/lib.txt", "lib\n");
    git("src", {"add", "."});
    git("src", {"commit", "-q", "-m", "second"});
    git("", {"clone", "-q", "--bare", tree_.text("src"), tree_.text("origin.git")});
    // Lets this origin serve --filter requests; the blob:none clone made from it in a later test
    // depends on it.
    git("origin.git", {"config", "uploadpack.allowfilter", "true"});
    git("", {"clone", "-q", "file://" + tree_.text("origin.git"), tree_.text("work")});
    for (int i = 0; i < 2; ++i) {
      tree_.file("work/local" + std::to_string(i), "local\n");
      git("work", {"add", "."});
      git("work", {"commit", "-q", "-m", "local " + std::to_string(i)});
    }
    tree_.file("work/staged.txt", "staged\n");
    git("work", {"add", "staged.txt"});
    tree_.file("work/file", "one\nchanged\n");
    tree_.file("work/notes.md", "untracked\n");
  }

  std::expected<RepoCapture, RepoError> capture(std::string_view dir, const CancelView& cancel = nullptr,
                                                std::string name = "repos/app") {
    // Each call inspects the repository anew, so a second capture in the same test sees the
    // commits, pushes and deletions made since the first.
    auto cand = inspect_repository(tree_.path(dir));
    EXPECT_TRUE(cand) << cand.error().message();
    pack::ScanOptions o;
    o.skip_names = {"node_modules"};
    o.cancel = cancel;
    // Captures made through this helper share one "pending" folder, so a test can list it for
    // leftovers and compare the folder numbers of successive captures.
    return capture_repository(*cand, name, "repos-files/app", {}, o, tree_.path("pending"), full_bundle_limit_kib_);
  }
  // capture() passes this on, so a test has to set it before the call. At the default the small
  // test repositories fit into a full bundle.
  std::uint64_t full_bundle_limit_kib_ = kDefaultFullBundleKib;

  // Reads repo.json from the capture folder on disk, not from an archive. A file that is missing
  // or doesn't parse is recorded as a failure and an empty RepoMeta is returned, so the caller's
  // remaining checks still run.
  static RepoMeta meta_of(const RepoCapture& c) {
    auto bytes = fs::read_file(c.repo_item.source / "repo.json");
    EXPECT_TRUE(bytes);
    auto meta = parse_repo_meta_json(bytes.value_or(""));
    EXPECT_TRUE(meta) << meta.error().message();
    return meta.value_or(RepoMeta{});
  }

  // Keeps the entries' own order, so comparing with a literal list also checks that they come
  // sorted by name.
  static Paths entry_names(const pack::PackedItem& item) {
    Paths names;
    for (const auto& e : item.entries) names.push_back(e.p);
    return names;
  }
};

TEST_F(CaptureTest, UnfinishedWorkBecomesARecordAndAFilesItem) {
  make_work();
  // The user, password and query must not reach the record: remote_url is expected below with
  // scheme, host and path only.
  git("work", {"remote", "set-url", "origin", "https://me:pw@example.org/app.git?x=1"});
  // Pins the remote-tracking branch to the commit under the two local ones, which makes exactly
  // those two unpushed.
  git("work", {"update-ref", "refs/remotes/origin/main", git("work", {"rev-parse", "HEAD~2"}).substr(0, 40)});
  auto c = capture("work");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->repo_item.kind, "repo");
  EXPECT_EQ(c->repo_item.name, "repos/app");
  EXPECT_EQ(entry_names(c->repo_item), (Paths{"repo.json", "staged.diff", "unpushed.bundle", "unstaged.diff"}));
  ASSERT_TRUE(c->files_item);
  EXPECT_EQ(c->files_item->kind, "repofiles");
  EXPECT_EQ(entry_names(*c->files_item), (Paths{"file", "notes.md", "staged.txt"}));
  EXPECT_TRUE(c->files_item->secret);  // an untracked file is in it
  EXPECT_EQ(c->changed_files, 3u);
  // The whole history is within the default limit, so the bundle is full although only two commits
  // are unpushed.
  EXPECT_TRUE(c->unpushed && c->full_bundle);
  EXPECT_EQ(c->repo_bytes, c->repo_item.size);

  const RepoMeta m = meta_of(*c);
  EXPECT_EQ(m.name, "work");
  EXPECT_EQ(m.dir_name, "app");
  EXPECT_EQ(m.remote_url, "https://example.org/app.git");
  EXPECT_EQ(m.remote_name, "origin");
  EXPECT_EQ(m.bundle, "unpushed.bundle");
  // The bundle file is called unpushed.bundle for either kind, so this field is what tells a full
  // bundle from an incremental one.
  EXPECT_EQ(m.bundle_kind, "full");
  EXPECT_EQ(m.staged, Paths{"staged.txt"});
  EXPECT_EQ(m.staged_diff, "staged.diff");
  EXPECT_EQ(m.unstaged_diff, "unstaged.diff");
  EXPECT_EQ(m.head_tree->size(), 40u);
  EXPECT_EQ(m.branches.size(), 1u);
  EXPECT_EQ(m.notes, c->notes);

  // The items go into an archive; its manifest's offsets give back every file, which an
  // independent git then rebuilds the work from: the bundle clones, the diffs apply.
  std::string archive;
  // The sink collects the archive in memory; the default IoStatus it returns reports success, so
  // writing goes on.
  auto manifest = pack::write_archive_to({c->repo_item, *c->files_item}, {}, [&](std::span<const std::uint8_t> b) {
    archive.append(reinterpret_cast<const char*>(b.data()), b.size());
    return platform::IoStatus{};
  });
  ASSERT_TRUE(manifest) << manifest.error().message();
  for (const auto& item : manifest->items) {
    for (const auto& e : item.entries) {
      ASSERT_TRUE(e.off && e.size) << e.p;
      // An entry's offset and size cut its plain bytes straight out of the archive, and the item
      // name becomes the folder: repo.json lands in out/repos/app, the working-tree files in
      // out/repos-files/app.
      tree_.file("out/" + item.name + "/" + e.p, std::string_view(archive).substr(*e.off, *e.size));
    }
  }
  for (const char* f : {"file", "notes.md", "staged.txt"}) {
    EXPECT_EQ(fs::read_file(tree_.path(std::string("out/repos-files/app/") + f)).value(),
              fs::read_file(tree_.path(std::string("work/") + f)).value())
        << f;
  }
  EXPECT_EQ(meta_of(*c), [&] {
    auto back = parse_repo_meta_json(fs::read_file(tree_.path("out/repos/app/repo.json")).value_or(""));
    EXPECT_TRUE(back);
    return back.value_or(RepoMeta{});
  }());
  const fs::Path cap = tree_.path("out/repos/app");
  git("work", {"bundle", "verify", fs::path_to_utf8(cap / "unpushed.bundle")});
  git("", {"clone", "-q", fs::path_to_utf8(cap / "unpushed.bundle"), tree_.text("rebuilt")});
  // The staged diff goes first and with --index, so it changes both the index and the working
  // tree. The second one is applied without --index and touches the working tree alone; that
  // leaves staged.txt as the only staged path, as it was in "work".
  git("rebuilt", {"apply", "--index", fs::path_to_utf8(cap / "staged.diff")});
  git("rebuilt", {"apply", fs::path_to_utf8(cap / "unstaged.diff")});
  EXPECT_EQ(fs::read_file(tree_.path("rebuilt/file")).value_or(""), "one\nchanged\n");
  EXPECT_EQ(git("rebuilt", {"diff", "--cached", "--name-only"}), "staged.txt\n");
  EXPECT_EQ(git("rebuilt", {"rev-parse", "HEAD"}), *m.head + "\n");
}

TEST_F(CaptureTest, UnpushedBundleAgainstTheRemoteBelowTheLimit) {
  make_work();
  git("work", {"tag", "-a", "v1", "-m", "release"});
  // Through a file: a Windows command line holds at most 32767 characters.
  tree_.file("big-tag-message", std::string(70000, 'm'));
  git("work", {"tag", "-a", "big", "-F", tree_.text("big-tag-message")});
  git("work", {"stash", "push", "-q"});
  // The first stash put the tracked files back to HEAD, so the file must change again or the
  // second push would find nothing to stash.
  tree_.file("work/file", "again\n");
  git("work", {"stash", "push", "-q"});
  git("work", {"config", "core.autocrlf", "input"});
  // A merge and a bisect are both marked as running. The record has room for one operation, and
  // the merge is the one expected.
  tree_.file("work/.git/MERGE_HEAD", git("work", {"rev-parse", "HEAD"}));
  tree_.file("work/.git/BISECT_LOG", "");
  tree_.file("work/.gitmodules", "");
  // With a limit of 0 KiB the full history is too large, so the capture falls back to a bundle
  // that leaves out what origin already has.
  full_bundle_limit_kib_ = full_bundle_limit_kib("1023");  // 0 KiB
  auto c = capture("work");
  ASSERT_TRUE(c) << c.error().message();
  const RepoMeta m = meta_of(*c);
  EXPECT_EQ(m.bundle_kind, "unpushed");
  EXPECT_EQ(m.bundle_base_remote, "origin");
  EXPECT_FALSE(c->full_bundle);
  EXPECT_EQ(m.stash_count, 2u);
  EXPECT_EQ(m.config.autocrlf, "input");
  EXPECT_EQ(m.config.eol, std::nullopt);
  EXPECT_EQ(m.operation_in_progress, "merge");
  EXPECT_TRUE(m.submodules);
  EXPECT_EQ(m.notes, (Paths{"incremental bundle: restoring needs the remote to still have the base commits",
                            "2 stash entries are not captured", "1 submodules: their contents are not captured",
                            "a git operation is in progress (merge); it is not restored"}));
  // Fatal on purpose: the lines below index into the list. The tags come sorted by name, "big"
  // before "v1", not in the order they were made.
  ASSERT_EQ(m.annotated_tags.size(), 2u);
  EXPECT_EQ(m.annotated_tags[0].name, "big");
  EXPECT_EQ(m.annotated_tags[0].tagger_message_b64, std::nullopt);  // over 65536 bytes
  EXPECT_EQ(m.annotated_tags[1].name, "v1");
  EXPECT_EQ(m.annotated_tags[1].target_sha, *m.head);
  // The tag object decodes to what git itself prints for it.
  const std::string object = git("work", {"cat-file", "tag", "v1"});
  EXPECT_EQ(*m.annotated_tags[1].tagger_message_b64, git::tag_object_base64(object));
  // Annotated tags are listed among the plain tags as well, so both lists have two entries.
  EXPECT_EQ(m.tags.size(), 2u);

  // The bundle holds only the unpushed commits: it needs the remote's.
  const std::string bundle = fs::path_to_utf8(c->repo_item.source / "unpushed.bundle");
  git("", {"clone", "-q", "--bare", tree_.text("origin.git"), tree_.text("fresh.git")});
  // Verifying succeeds here because the fresh clone of origin holds the commits the bundle is
  // based on.
  git("fresh.git", {"bundle", "verify", bundle});
  git("fresh.git", {"fetch", "-q", bundle, "main:rebuilt"});
  EXPECT_EQ(git("fresh.git", {"rev-parse", "rebuilt"}), *m.head + "\n");
  // Counts what the bundle adds on top of origin's main: the two local commits.
  EXPECT_EQ(git("fresh.git", {"rev-list", "--count", "main..rebuilt"}), "2\n");

  // Everything pushed: no bundle and no note (the stashes took the changes, so no diffs either).
  git("work", {"push", "-q", "origin", "main"});
  git("work", {"push", "-q", "origin", "--tags"});
  // Pushing also moved work's own origin/main up to HEAD, so no commit is left that the
  // remote-tracking branch lacks.
  c = capture("work");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE(c->unpushed);
  EXPECT_EQ(meta_of(*c).bundle, std::nullopt);
  EXPECT_EQ(entry_names(c->repo_item), Paths{"repo.json"});
  // Only the note about the incremental bundle is gone; the stash, submodule and merge notes don't
  // depend on there being a bundle.
  EXPECT_EQ(meta_of(*c).notes, (Paths{"2 stash entries are not captured", "1 submodules: their contents are not captured",
                                      "a git operation is in progress (merge); it is not restored"}));
}

TEST_F(CaptureTest, LargeRepositoryWithoutRemoteIsBundledWhole) {
  make_repo("alone");
  // Larger than the limit on any file system and any git: git for Windows counts object bytes and
  // some file systems keep small files inline in no block, so a few small commits may count 0 KiB.
  tree_.file("alone/noise.bin", carrivo::testing::pseudo_random_text(65536, 7));
  git("alone", {"add", "noise.bin"});
  git("alone", {"commit", "-q", "-m", "noise"});
  full_bundle_limit_kib_ = full_bundle_limit_kib("1023");  // 0 KiB
  auto c = capture("alone");
  ASSERT_TRUE(c) << c.error().message();
  const RepoMeta m = meta_of(*c);
  // The limit alone would call for an incremental bundle, but with no remote-tracking branch there
  // is no base to leave out. The bundle stays full and a note says so.
  EXPECT_EQ(m.bundle_kind, "full");
  EXPECT_EQ(m.remote_name, std::nullopt);
  EXPECT_EQ(m.notes, Paths{"large repository without remote-tracking branches: the whole history is bundled"});
  EXPECT_EQ(c->files_item, std::nullopt);
}

TEST_F(CaptureTest, ShallowAndPartialClones) {
  make_work();
  git("", {"clone", "-q", "--depth", "1", "file://" + tree_.text("origin.git"), tree_.text("shallow")});
  tree_.file("shallow/new", "n\n");
  git("shallow", {"add", "new"});
  git("shallow", {"commit", "-q", "-m", "on top"});
  auto c = capture("shallow");
  ASSERT_TRUE(c) << c.error().message();
  RepoMeta m = meta_of(*c);
  EXPECT_TRUE(m.is_shallow);
  ASSERT_GE(m.notes.size(), 2u);
  EXPECT_EQ(m.notes[0], "shallow repository: the history is cut here");
  EXPECT_EQ(m.notes[1], "shallow clone: restore must re-clone from the remote");
  EXPECT_EQ(m.bundle_kind, "incremental-shallow");
  // Verified inside the shallow clone itself, since that has the commit the bundle builds on.
  git("shallow", {"bundle", "verify", fs::path_to_utf8(c->repo_item.source / "unpushed.bundle")});

  // A shallow repository git cannot bundle (an object of a local commit is gone): the capture goes on
  // without a bundle, and without a file of one.
  tree_.file("shallow/new", "changed\n");
  git("shallow", {"commit", "-q", "-am", "changed"});
  // The blob of "new" from the first local commit. HEAD has a newer version by now, so the working
  // tree can still be compared while walking the history fails. As a loose object it lies under
  // its first two hex digits, with the other 38 as the file name.
  const std::string blob = git("shallow", {"rev-parse", "HEAD~1:new"}).substr(0, 40);
  ASSERT_TRUE(fs::remove_file(tree_.path("shallow/.git/objects/" + blob.substr(0, 2) + "/" + blob.substr(2))));
  c = capture("shallow");
  ASSERT_TRUE(c) << c.error().message();
  m = meta_of(*c);
  EXPECT_EQ(m.bundle, std::nullopt);
  // The two shallow notes stay in front and the failure is added as a third, in place of an error
  // from capture().
  ASSERT_EQ(m.notes.size(), 3u);
  EXPECT_TRUE(m.notes[2].starts_with("git cannot bundle this shallow repository (git exited with "))
      << m.notes[2];
  EXPECT_TRUE(m.notes[2].ends_with("): unpushed commits are NOT captured")) << m.notes[2];
  EXPECT_TRUE(fs::is_missing(c->repo_item.source / "unpushed.bundle"));

  git("", {"clone", "-q", "--filter=blob:none", "file://" + tree_.text("origin.git"), tree_.text("partial")});
  tree_.file("partial/mine", "m\n");
  git("partial", {"add", "mine"});
  git("partial", {"commit", "-q", "-m", "mine"});
  c = capture("partial");
  ASSERT_TRUE(c) << c.error().message();
  m = meta_of(*c);
  EXPECT_TRUE(m.partial_clone);
  // The default limit is in force and the history is tiny, yet the bundle is not full: a partial
  // clone lacks objects that a full one would need.
  EXPECT_EQ(m.bundle_kind, "unpushed");
  EXPECT_EQ(m.bundle_base_remote, "origin");
  // The complete list: the usual note about an incremental bundle is not expected for a partial
  // clone.
  EXPECT_EQ(m.notes, Paths{"partial clone: objects are not captured, restore must clone from the remote"});
  git("partial", {"bundle", "verify", fs::path_to_utf8(c->repo_item.source / "unpushed.bundle")});
}

TEST_F(CaptureTest, FailuresLeaveNoCaptureFolder) {
  // A blob of an older commit is gone: status works, the bundle does not.
  make_repo("broken");
  tree_.file("broken/file", "two\n");
  git("broken", {"commit", "-q", "-am", "two"});
  const std::string blob = git("broken", {"rev-parse", "HEAD~1:file"}).substr(0, 40);
  ASSERT_TRUE(fs::remove_file(tree_.path("broken/.git/objects/" + blob.substr(0, 2) + "/" + blob.substr(2))));
  auto failed = capture("broken");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), RepoError::Kind::Git);
  // The pending folder itself stays; only the failed capture's numbered folder inside it must be
  // gone.
  auto listing = fs::list_dir(tree_.path("pending"));
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->empty());

  // The next capture takes the next number, although the last one failed.
  tree_.dir("unborn");
  git("unborn", {"init", "-q"});
  auto a = capture("unborn", nullptr, "repos-files-x");
  auto b = capture("unborn");
  ASSERT_TRUE(a && b);
  // Compared as numbers, not as text, so that a step from 9 to 10 would pass too.
  EXPECT_EQ(std::stoull(fs::path_to_utf8(b->repo_item.source.filename())),
            std::stoull(fs::path_to_utf8(a->repo_item.source.filename())) + 1);
  // Without commits and changes the record holds repo.json alone.
  EXPECT_EQ(entry_names(a->repo_item), Paths{"repo.json"});
  EXPECT_EQ(a->files_item, std::nullopt);
  EXPECT_EQ(meta_of(*a).dir_name, "repos-files-x");
  EXPECT_EQ(meta_of(*b).dir_name, "app");

  // A cancelled scan stops at the first git run and removes its folder.
  auto flag = carrivo::make_cancel_flag();
  // Set before the capture starts, so the run is cancelled at a fixed point and not by timing.
  flag->store(true);
  auto cancelled = capture("unborn", flag);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), RepoError::Kind::Cancelled);
  listing = fs::list_dir(tree_.path("pending"));
  // The folders of captures a and b; the cancelled one left no third.
  EXPECT_EQ(listing->size(), 2u);

  // git's refusal: nothing is made at all.
  RepoCandidate refused;
  refused.path = tree_.path("unborn");
  // The candidate is built by hand, so the warning text alone makes the capture refuse.
  refused.warnings = {"git refuses this repository (dubious ownership): run `...` and retry"};
  auto r = capture_repository(refused, "repos/x", "repos-files/x", {}, {}, tree_.path("pending2"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RepoError::Kind::DubiousOwnership);
  EXPECT_TRUE(fs::is_missing(tree_.path("pending2")));
  // The same words behind "note: " don't count as a refusal: the warning has to begin with them.
  // The capture then succeeds.
  refused.warnings = {"note: git refuses this repository (dubious ownership)"};
  EXPECT_TRUE(capture_repository(refused, "repos/x", "repos-files/x", {}, {}, tree_.path("pending2")));
}

}  // namespace
}  // namespace carrivo::repo
