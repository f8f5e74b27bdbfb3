#include "core/repo/restore/repo_plan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/git/test_support.hpp"
#include "core/repo/restore/repo_plans.hpp"
#include "core/repo/restore/repo_rules.hpp"
#include "support/skip.hpp"

namespace carrivo::repo {
namespace {

namespace fs = platform::fs;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kHead = "0123456789abcdef0123456789abcdef01234567";

RepoMeta base_meta(std::string dir) {
  RepoMeta m;
  m.name = dir;
  m.dir_name = dir;
  m.branch = "main";
  m.head = kHead;
  return m;
}

// A staging folder laid out by hand: item i<N> per record, "repos-files/" items beside them.
class RecordValidation : public git::testing::GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    if (IsSkipped()) return;
    tree_.dir("staging");
    tree_.dir("target");
    staged_.folder = tree_.path("staging");
  }

  // Adds the record item "repos/<name>" with the given repo.json bytes; returns its item.
  manifest::Item& add_record(const std::string& name, const std::string& json) {
    manifest::Item item;
    item.id = "i" + std::to_string(staged_.manifest.items.size());
    item.kind = "repo";
    item.name = "repos/" + name;
    tree_.file("staging/" + item.id + "/repo.json", json);
    staged_.manifest.items.push_back(item);
    return staged_.manifest.items.back();
  }
  manifest::Item& add_meta(const RepoMeta& m, const std::string& name = "app") {
    return add_record(name, *serialize_repo_meta(m));
  }
  std::string record_dir(const manifest::Item& item) { return "staging/" + item.id; }
  bool file_remotes_allowed_ = false;

  RepoPlan validate(const std::string& name = "app") {
    const manifest::Item* record = nullptr;
    for (const auto& i : staged_.manifest.items)
      if (i.name == "repos/" + name) record = &i;
    return validate_repo_record(staged_, tree_.path("target"), name, record, file_remotes_allowed_);
  }
  RepoPlan validate_meta(const std::function<void(RepoMeta&)>& change) {
    RepoMeta m = base_meta("app");
    change(m);
    add_meta(m);
    return validate();
  }

  restore::stage::StagedBackup staged_;
};

TEST_F(RecordValidation, RefusedRecordsHaveOneReasonAndNoNotes) {
  struct Case {
    std::function<void(RepoMeta&)> change;
    std::string reason;
  };
  const Case cases[] = {
      {[](RepoMeta& m) { m.v = 2; }, "unsupported repo.json version 2"},
      {[](RepoMeta& m) { m.dir_name = "other"; }, "repo.json does not belong to this folder"},
      {[](RepoMeta& m) { m.head = std::string(39, 'a'); }, "repo.json has an invalid HEAD commit"},
      {[](RepoMeta& m) { m.head = std::string(41, 'a'); }, "repo.json has an invalid HEAD commit"},
      {[](RepoMeta& m) { m.branch = "HEAD"; }, "repo.json has an invalid branch name"},
      {[](RepoMeta& m) { m.branch = "a..b"; }, "repo.json has an invalid branch name"},
      // git's own rule refuses what the restore's rule lets through.
      {[](RepoMeta& m) { m.branch = "a\x7f" "b"; }, "repo.json has an invalid branch name"},
  };
  for (const auto& c : cases) {
    staged_.manifest.items.clear();
    auto plan = validate_meta([&](RepoMeta& m) {
      m.remote_name = "bad/name";  // would give a note if validation went on
      c.change(m);
    });
    EXPECT_EQ(plan.cannot_restore, c.reason);
    EXPECT_FALSE(plan.meta);
    EXPECT_THAT(plan.notes, IsEmpty());
  }
}

TEST_F(RecordValidation, RecordFileProblems) {
  add_record("big", std::string(kRepoRecordMaxBytes + 1, ' '));
  EXPECT_EQ(validate("big").cannot_restore, "repo.json is too large");

  // Exactly the limit is read: a valid record padded with spaces.
  std::string json = *serialize_repo_meta(base_meta("full"));
  json.append(kRepoRecordMaxBytes - json.size(), ' ');
  add_record("full", json);
  EXPECT_FALSE(validate("full").cannot_restore);

  auto& missing = add_record("gone", "{}");
  ASSERT_TRUE(fs::remove_file(tree_.path(record_dir(missing) + "/repo.json")));
  EXPECT_EQ(validate("gone").cannot_restore, "repo.json is missing");

  auto& folder = add_record("dir", "{}");
  ASSERT_TRUE(fs::remove_file(tree_.path(record_dir(folder) + "/repo.json")));
  tree_.dir(record_dir(folder) + "/repo.json");
  EXPECT_EQ(validate("dir").cannot_restore, "repo.json is not a regular file");

  add_record("bad", "[1]");
  auto plan = validate("bad");
  ASSERT_TRUE(plan.cannot_restore);
  EXPECT_TRUE(plan.cannot_restore->starts_with("repo.json is not valid: invalid length 1")) << *plan.cannot_restore;
}

TEST_F(RecordValidation, FolderNamesAreRefusedBeforeTheRecordIsRead) {
  for (const auto& [name, reason] : std::vector<std::pair<std::string, std::string>>{
           {".GIT", "the folder name is a spelling of .git"},
           {"aux", "reserved device name"},
           {"a*b", "unsafe folder name: character not allowed on Windows in name"}}) {
    add_record(name, "not even json");
    auto plan = validate(name);
    EXPECT_EQ(plan.cannot_restore, reason) << name;
    EXPECT_EQ(plan.destination, tree_.path("target"));
  }
}

TEST_F(RecordValidation, DroppedValuesGiveNotes) {
  const std::vector<BranchRef> branches = {{"b0", std::string(40, 'A')}, {"HEAD", kHead}};
  auto plan = validate_meta([&](RepoMeta& m) {
    m.head = std::string(40, 'A');
    m.branch = "feature/aux";
    m.upstream = "origin/feature/aux";
    m.remote_name = std::string(101, 'r');
    m.remote_url = "https://user:secret@example.com/app.git?token=1";
    m.branches = branches;
    m.tags = {{"v1", kHead}, {"bad tag", kHead}, {"v2", "xyz"}};
    m.staged = {"a.txt", "a.txt", "/abs", "x/.GIT/config", "x/git~1/y", "../up"};
    m.deleted = {"d.txt"};
    m.annotated_tags = {{"ok", kHead, kHead, std::nullopt}, {"bad", "nothex", kHead, std::nullopt},
                        {"big", kHead, kHead, std::string(200001, 'A')}};
  });
  ASSERT_FALSE(plan.cannot_restore);
  ASSERT_TRUE(plan.meta);
  EXPECT_EQ(plan.meta->head, std::string(40, 'a'));
  EXPECT_FALSE(plan.meta->branch);
  EXPECT_FALSE(plan.meta->upstream);
  EXPECT_EQ(plan.usable_remote_name, "origin");
  EXPECT_EQ(plan.usable_remote_url, "https://example.com/app.git");
  EXPECT_FALSE(plan.unencrypted_remote);
  EXPECT_EQ(plan.meta->branches.size(), 1u);
  EXPECT_EQ(plan.meta->branches[0].sha, std::string(40, 'a'));
  EXPECT_EQ(plan.meta->tags.size(), 1u);
  EXPECT_THAT(plan.meta->staged, ElementsAre("a.txt"));
  ASSERT_EQ(plan.meta->annotated_tags.size(), 1u);
  EXPECT_EQ(plan.method, RepoMethod::Clone);
  EXPECT_THAT(plan.notes,
              ElementsAre("branch feature/aux cannot be stored on this system: checked out detached",
                          "the recorded remote name is invalid; 'origin' is used",
                          "credentials or a query were removed from the remote URL",
                          "1 branch(s) were ignored (invalid name or commit)",
                          "2 tag(s) were ignored (invalid name or commit)",
                          "4 staged path(s) were ignored (unsafe or too many)"));
}

// A record holding this many refs is larger than repo.json may be, so the limits are shown on the
// filters themselves.
TEST(RecordFilters, ListsKeepTheFirstFiftyThousand) {
  std::vector<BranchRef> refs;
  std::vector<std::string> paths;
  for (int i = 0; i < 50001; ++i) {
    refs.push_back({"b" + std::to_string(i), std::string(64, 'F')});
    paths.push_back("p" + std::to_string(i));
  }
  paths.insert(paths.begin(), "p7");  // a repetition is dropped without being counted
  std::vector<std::string> notes;
  EXPECT_EQ(filter_ref_records("branch", refs, true, notes).size(), 50000u);
  EXPECT_EQ(filter_repo_paths("deleted", paths, notes).size(), 50000u);
  EXPECT_THAT(notes, ElementsAre("1 branch(s) were ignored (invalid name or commit)",
                                 "1 deleted path(s) were ignored (unsafe or too many)"));
}

TEST_F(RecordValidation, RemoteNamesUpstreamsAndUrls) {
  // An absolute local path in this system's form: a drive and a root on Windows.
  const std::string local = carrivo::test::kWindows ? "C:\\srv\\a.git" : "/srv/a.git";
  struct Case {
    std::function<void(RepoMeta&)> change;
    std::optional<std::string> url;
    bool unencrypted;
    std::string remote_name;
    std::vector<std::string> notes;
  };
  const std::string long_note =
      "the recorded remote URL is not usable (only https, http, ssh, git or user@host:path are accepted); no remote "
      "is configured";
  const Case cases[] = {
      {[](RepoMeta& m) { m.remote_url = "HTTP://example.com/a"; m.remote_name = "upstream"; },
       "HTTP://example.com/a", true, "upstream", {}},
      {[](RepoMeta& m) { m.remote_url = "git://example.com/a"; }, "git://example.com/a", true, "origin", {}},
      {[](RepoMeta& m) { m.remote_url = "git@example.com:a.git"; }, "git@example.com:a.git", false, "origin", {}},
      {[](RepoMeta& m) { m.remote_url = "git+ssh://example.com/a"; }, std::nullopt, false, "origin", {long_note}},
      {[](RepoMeta& m) { m.remote_url = "file:///srv/a.git"; }, std::nullopt, false, "origin", {long_note}},
      {[&](RepoMeta& m) { m.remote_url = local; }, std::nullopt, false, "origin", {long_note}},
      {[](RepoMeta& m) { m.upstream = "main"; }, std::nullopt, false, "origin",
       {"the recorded upstream is invalid and was ignored"}},
      {[](RepoMeta& m) { m.remote_name = "a/b"; }, std::nullopt, false, "origin",
       {"the recorded remote name is invalid; 'origin' is used"}},
  };
  for (const auto& c : cases) {
    staged_.manifest.items.clear();
    auto plan = validate_meta(c.change);
    EXPECT_EQ(plan.usable_remote_url, c.url);
    EXPECT_EQ(plan.unencrypted_remote, c.unencrypted);
    EXPECT_EQ(plan.usable_remote_name, c.remote_name);
    EXPECT_EQ(plan.notes, c.notes);
  }
  file_remotes_allowed_ = true;
  staged_.manifest.items.clear();
  const RepoPlan local_plan = validate_meta([&](RepoMeta& m) { m.remote_url = local; });
  EXPECT_EQ(local_plan.usable_remote_url, local);
  EXPECT_TRUE(local_plan.file_remotes_allowed);  // the clone may use it too
}

TEST_F(RecordValidation, BundleAndStagedDiff) {
  struct Case {
    std::function<void(RepoMeta&)> change;
    std::function<void(const std::string& dir)> files;
    RepoMethod method;
    bool bundle, diff;
    std::vector<std::string> notes;
  };
  const std::string missing_bundle = "the bundle file is missing or has an unexpected name and is ignored";
  const std::string bad_diff = "the staged diff is missing or unexpected and is ignored";
  auto write = [&](std::string rel, std::size_t size) {
    return [this, rel, size](const std::string& dir) { tree_.file(dir + "/" + rel, std::string(size, 'x')); };
  };
  const Case cases[] = {
      {[](RepoMeta& m) { m.bundle = "unpushed.bundle"; m.bundle_kind = "full"; }, write("unpushed.bundle", 10),
       RepoMethod::Bundle, true, false, {}},
      {[](RepoMeta& m) { m.bundle = "unpushed.bundle"; m.bundle_kind = "unpushed"; m.remote_url = "https://h/a"; },
       write("unpushed.bundle", 10), RepoMethod::Clone, true, false, {}},
      {[](RepoMeta& m) { m.bundle = "other.bundle"; m.bundle_kind = "full"; }, write("other.bundle", 10),
       RepoMethod::FilesOnly, false, false, {missing_bundle}},
      {[](RepoMeta& m) { m.bundle = "unpushed.bundle"; m.bundle_kind = "full"; },
       [this](const std::string& dir) { tree_.dir(dir + "/unpushed.bundle"); }, RepoMethod::FilesOnly, false, false,
       {missing_bundle}},
      {[](RepoMeta& m) { m.bundle = "unpushed.bundle"; m.bundle_kind = "incremental-shallow"; },
       write("unpushed.bundle", 10), RepoMethod::FilesOnly, false, false,
       {"the bundle of a shallow clone is not standalone and is skipped (the remote is cloned instead)"}},
      {[](RepoMeta& m) { m.bundle = "unpushed.bundle"; }, write("unpushed.bundle", 10), RepoMethod::FilesOnly, false,
       false, {"the bundle has an unknown kind and is skipped"}},
      {[](RepoMeta& m) { m.staged_diff = "staged.diff"; }, write("staged.diff", 100), RepoMethod::FilesOnly, false,
       true, {}},
      {[](RepoMeta& m) { m.staged_diff = "staged.diff"; }, write("staged.diff", kStagedDiffMaxBytes + 1),
       RepoMethod::FilesOnly, false, false, {bad_diff}},
      {[](RepoMeta& m) { m.staged_diff = "../staged.diff"; }, write("staged.diff", 1), RepoMethod::FilesOnly, false,
       false, {bad_diff}},
  };
  for (const auto& c : cases) {
    staged_.manifest.items.clear();
    RepoMeta m = base_meta("app");
    c.change(m);
    auto& item = add_meta(m);
    c.files(record_dir(item));
    auto plan = validate();
    EXPECT_EQ(plan.method, c.method);
    EXPECT_EQ(plan.bundle_path.has_value(), c.bundle);
    EXPECT_EQ(plan.usable_bundle_kind.has_value(), c.bundle);
    EXPECT_EQ(plan.staged_diff_path.has_value(), c.diff);
    EXPECT_EQ(plan.notes, c.notes);
    (void)fs::remove_all(tree_.path(record_dir(item)));
  }
}

TEST_F(RecordValidation, FilesItemAndSkipsJoinThePlan) {
  add_meta(base_meta("app"));
  manifest::Item files;
  files.id = "i9";
  files.kind = "repofiles";
  files.name = "repos-files/app";
  files.secret = true;
  files.entries = {manifest::Entry{manifest::EntryKind::File, "a.txt", 1, 0644, 0, 0, {}}};
  staged_.manifest.items.push_back(files);
  staged_.skipped = {{"i9", "a.txt"}, {"i3", "other.txt"}};
  tree_.dir("target/app");
  auto plan = validate();
  EXPECT_EQ(plan.files_dir, tree_.path("staging/i9"));
  EXPECT_EQ(plan.files_entries.size(), 1u);
  EXPECT_TRUE(plan.files_secret);
  EXPECT_EQ(plan.skipped_entries, (std::unordered_set<std::string>{"a.txt"}));
  EXPECT_TRUE(plan.dest_exists);
  EXPECT_EQ(plan.item_name, "repos/app");
}

}  // namespace
}  // namespace carrivo::repo
