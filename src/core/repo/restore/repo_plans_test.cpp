/*
 * Checks planning against manifests staged in a temporary tree, and the preview against plans
 * built by hand. The fixture's helpers fill staged_ in manifest order and plans() then runs the
 * real planning, so items must be added before it is called. The preview tests use restorable()
 * instead, which needs no backup on disk, and change single fields to reach each wording. Expected
 * lines are mostly spelled out in full, so a change of preview text has to be made here too.
 */
#include "core/repo/restore/repo_plans.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/repo/restore/repo_restore.hpp"
#include "core/text/text.hpp"
#include "support/temp_tree.hpp"

namespace carrivo::repo {
namespace {

namespace fs = platform::fs;
using ::testing::ElementsAre;

// Its first seven characters, "0123456", are what the preview shows.
const std::string kHead = "0123456789abcdef0123456789abcdef01234567";

// Records without branch, remote name or upstream, so that planning asks git nothing.
class RepoPlans : public ::testing::Test {
 protected:
  // add_item writes below the same "staging" path, so planning finds the repo.json files there.
  void SetUp() override { staged_.folder = tree_.path("staging"); }

  // The id follows from the position, i0 for the first item, and doubles as the name of the item's
  // staging folder. Only items given a record get a repo.json.
  void add_item(const std::string& name, const std::string& kind, std::optional<RepoMeta> meta = std::nullopt) {
    manifest::Item item;
    item.id = "i" + std::to_string(staged_.manifest.items.size());
    item.kind = kind;
    item.name = name;
    if (meta) tree_.file("staging/" + item.id + "/repo.json", *serialize_repo_meta(*meta));
    staged_.manifest.items.push_back(item);
  }
  // The version is adjustable because planning refuses 2, which yields a record that cannot be
  // restored.
  void add_record(const std::string& dir, std::uint32_t version = 1) {
    RepoMeta m;
    m.v = version;
    m.name = dir;
    m.dir_name = dir;
    m.head = kHead;
    add_item("repos/" + dir, "repo", m);
  }
  // Plans afresh from the manifest and the disk on every call, with file remotes not allowed.
  std::vector<RepoPlan> plans() { return prepare_repo_restores(staged_, tree_.path("target"), false); }

  testing::TempTree tree_{"plans"};
  restore::stage::StagedBackup staged_;
};

TEST_F(RepoPlans, RecordsAndFilesItemsArePairedExactly) {
  add_record("app");
  add_item("repos-files/app", "repofiles");
  add_item("repos-files/App", "repofiles");
  add_item("repos-files/lone", "repofiles");
  const auto p = plans();
  // Four items give three plans: "repos-files/app" is absorbed by its record, while "App" differs
  // in case and "lone" has no record.
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].name, "app");
  EXPECT_TRUE(p[0].files_dir);
  EXPECT_FALSE(p[0].cannot_restore);
  const std::string missing = "the repository record (repos/...) is missing from the backup";
  EXPECT_EQ(p[1].name, "App");
  EXPECT_EQ(p[1].cannot_restore, missing);
  EXPECT_EQ(p[2].name, "lone");
  EXPECT_EQ(p[2].cannot_restore, missing);
}

TEST_F(RepoPlans, CollisionsWithFoldersAndOtherRepositories) {
  add_item("Projects/readme.txt", "folder");
  add_item("Tool", "config");  // only folder items collide
  add_record("tool", 2);       // not restorable: reserves nothing
  // Meets the folder item in lower case, through the first component of that item's name.
  add_record("projects");
  add_record("Tool");
  // Both "Tool" and "TOOL" become "tool". The earlier one takes the name, since the version 2
  // record before them did not, so p[2] is free and p[3] is skipped.
  add_record("TOOL");
  const auto p = plans();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].cannot_restore, "unsupported repo.json version 2");
  EXPECT_FALSE(p[0].will_be_skipped);
  EXPECT_EQ(p[1].will_be_skipped, "collides with folder item Projects/readme.txt");
  EXPECT_FALSE(p[2].will_be_skipped);
  EXPECT_EQ(p[3].will_be_skipped, "another repository uses the same folder name");
}

TEST_F(RepoPlans, PoliciesByItemName) {
  add_record("app");
  add_record("web");
  auto p = plans();
  set_repo_conflict_policies(p, ConflictPolicy::Skip, {});
  EXPECT_EQ(p[0].policy, ConflictPolicy::Skip);
  EXPECT_EQ(p[1].policy, ConflictPolicy::Skip);
  // "repos/App" matches no plan because keys are compared exactly, so app falls back to Backup
  // while web takes its own entry. This call also replaces the Skip from the first.
  set_repo_conflict_policies(p, ConflictPolicy::Backup, {{"repos/web", ConflictPolicy::Stop}, {"repos/App", ConflictPolicy::Skip}});
  EXPECT_EQ(p[0].policy, ConflictPolicy::Backup);
  EXPECT_EQ(p[1].policy, ConflictPolicy::Stop);
}

TEST_F(RepoPlans, DestinationsCreatedAfterPlanningCount) {
  add_record("app");
  add_record("web", 2);
  // Planned once while the target is empty, so the later answers come from a fresh look at the
  // disk and not from dest_exists.
  const auto p = plans();
  EXPECT_FALSE(any_repo_destination_exists(p));
  tree_.dir("target/web");  // the destination of a plan that cannot be restored
  EXPECT_FALSE(any_repo_destination_exists(p));
  tree_.file("target/app", "a file is enough");
  EXPECT_TRUE(any_repo_destination_exists(p));
}

// Sets no reason against restoring, and leaves method, policy and dest_exists at their defaults
// for the tests to change.
RepoPlan restorable(std::string name, const fs::Path& target) {
  RepoPlan p;
  p.name = name;
  p.item_name = "repos/" + name;
  p.target = target;
  p.destination = target / name;
  p.meta = RepoMeta{};
  p.meta->head = kHead;
  p.meta->branch = "main";
  return p;
}

TEST(RepoPreview, LinesOfOneRepository) {
  const fs::Path target = fs::path_from_utf8("/restore");
  // The escape character must reach the preview as visible text and not as a raw control byte.
  RepoPlan p = restorable("app\x1b", target);
  p.method = RepoMethod::Clone;
  p.usable_remote_url = "http://example.com/app.git";
  p.unencrypted_remote = true;
  p.bundle_path = fs::path_from_utf8("/s/unpushed.bundle");
  p.usable_bundle_kind = "unpushed";
  p.files_secret = true;
  using manifest::EntryKind;
  // Three files and one link give the 4 in the expected line; the two folders are not counted.
  for (auto kind : {EntryKind::File, EntryKind::File, EntryKind::File, EntryKind::Folder, EntryKind::Folder,
                    EntryKind::Link}) {
    manifest::Entry e;
    e.t = kind;
    p.files_entries.push_back(e);
  }
  p.meta->stash_count = 7;
  // Set without any paths, so the expected note has no list in parentheses.
  p.meta->submodules = true;
  p.meta->deleted = {"gone"};
  p.meta->staged = {"a", "b"};
  p.notes = {"note one"};
  p.dest_exists = true;
  p.policy = ConflictPolicy::Skip;
  const std::string dest = fs::path_to_utf8(p.destination);
  EXPECT_THAT(render_repo_plan({p}, false),
              ElementsAre("repos/app\\u{1B}  ->  " + text::sanitize_for_terminal(dest),
                          "  source: clone http://example.com/app.git (network)",
                          "  warning: unencrypted remote (anyone on the network can alter it)",
                          "  branch main at 0123456", "  bundle: unpushed; commits will be applied from it",
                          "  4 file(s) overlaid [SECRET]; 1 deleted; 2 staged", "  note: 7 stash entries NOT restored",
                          "  note: submodules NOT restored", "  note: note one",
                          "  destination exists: this repository will be skipped"));
}

TEST(RepoPreview, HeadBundleSourceAndPolicyTexts) {
  const fs::Path target = fs::path_from_utf8("/restore");
  struct Case {
    std::function<void(RepoPlan&)> change;
    std::vector<std::string> expected;  // lines 2 to the end
  };
  const Case cases[] = {
      {[](RepoPlan& p) { p.meta->head.reset(); },
       {"  source: files only (init locally)", "  no commits yet (branch main)", "  bundle: none",
        "  0 file(s) overlaid; 0 deleted; 0 staged"}},
      {[](RepoPlan& p) { p.meta->head.reset(); p.meta->branch.reset(); p.method = RepoMethod::Bundle;
                          // The record names a bundle but the plan has no usable one, which gives
                          // "not used". The missing branch is shown as main.
                          p.meta->bundle = "unpushed.bundle"; },
       {"  source: init locally from bundle", "  no commits yet (branch main)", "  bundle: not used",
        "  0 file(s) overlaid; 0 deleted; 0 staged"}},
      {[](RepoPlan& p) { p.meta->branch.reset(); p.method = RepoMethod::Clone; p.dest_exists = true;
                          // A clone without a usable URL is reported as files only.
                          p.policy = ConflictPolicy::Stop; },
       {"  source: files only (init locally)", "  detached at 0123456", "  bundle: none",
        "  0 file(s) overlaid; 0 deleted; 0 staged", "  destination exists: the restore will stop before writing anything"}},
      {[](RepoPlan& p) { p.method = RepoMethod::Clone; p.usable_remote_url = "https://u:pw@example.com/a";
                          p.meta->lfs = true; p.meta->operation_in_progress = "merge"; p.meta->partial_clone = true;
                          p.meta->is_shallow = true; p.meta->worktree = true; p.meta->stash_count = 1;
                          // Six paths, of which the note lists five.
                          p.meta->submodule_paths = {"s1", "s2", "s3", "s4", "s5", "s6"}; },
       {"  source: clone https://example.com/a (network)", "  branch main at 0123456", "  bundle: none",
        "  0 file(s) overlaid; 0 deleted; 0 staged", "  note: 1 stash entry NOT restored",
        "  note: submodules NOT restored (s1, s2, s3, s4, s5)",
        "  note: Git LFS objects NOT restored (files stay as pointers)", "  note: operation in progress (merge) NOT restored",
        "  note: partial clone: missing objects are not restored", "  note: shallow clone: history is not completed",
        "  note: was a linked worktree: restored as a normal repository"}},
  };
  for (const auto& c : cases) {
    RepoPlan p = restorable("app", target);
    c.change(p);
    auto lines = render_repo_plan({p}, false);
    // Drops the line with the name and destination, so the cases list only what varies.
    lines.erase(lines.begin());
    EXPECT_EQ(lines, c.expected);
  }
  RepoPlan p = restorable("app", target);
  p.dest_exists = true;
  const auto lines = render_repo_plan({p}, false);
  // The rest of the name is a time stamp, so only the start can be compared. The policy was left
  // at its default.
  EXPECT_TRUE(lines.back().starts_with("  destination exists: will be renamed to app.bak-")) << lines.back();
}

TEST(RepoPreview, NotesOfLaterRepositoriesOnlyWhileTheListIsShortOrVerbose) {
  const fs::Path target = fs::path_from_utf8("/restore");
  std::vector<RepoPlan> plans;
  for (const char* name : {"a", "b", "c"}) {
    plans.push_back(restorable(name, target));
    plans.back().notes = {std::string("note of ") + name};
  }
  // Matches notes from the plans themselves, not capture warnings, which also start with "note:".
  auto count_notes = [](const std::vector<std::string>& lines) {
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("  note: note of"); });
  };
  // a: lines 1-5 then its note (6); b: 7-11, its note while 11 lines are held (12); c: 13-17, no note.
  EXPECT_EQ(count_notes(render_repo_plan(plans, false)), 2);
  EXPECT_EQ(count_notes(render_repo_plan(plans, true)), 3);
  // Both plans shrink to two lines and lose their notes, leaving 6 + 2 + 2 = 10 lines.
  plans[1].cannot_restore = "broken";
  plans[2].will_be_skipped = "collides";
  EXPECT_THAT(render_repo_plan(plans, false),
              ElementsAre(::testing::StartsWith("repos/a  ->  "), "  source: files only (init locally)",
                          "  branch main at 0123456", "  bundle: none", "  0 file(s) overlaid; 0 deleted; 0 staged",
                          "  note: note of a", ::testing::StartsWith("repos/b  ->  "), "  cannot be restored: broken",
                          ::testing::StartsWith("repos/c  ->  "), "  will be skipped: collides"));
}

TEST(RepoPreview, NamesForDisplay) {
  EXPECT_EQ(join_names_for_display({}), "");
  EXPECT_EQ(join_names_for_display({"a", "b\n"}), "a, b\\u{A}");
  // The remainder is counted from the sixth name on, so exactly five names get no "more".
  EXPECT_EQ(join_names_for_display({"a", "b", "c", "d", "e", "f"}), "a, b, c, d, e, and 1 more");
  EXPECT_EQ(join_names_for_display({"a", "b", "c", "d", "e"}), "a, b, c, d, e");
}

}  // namespace
}  // namespace carrivo::repo
