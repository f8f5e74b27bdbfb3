/*
 * Pins the exact label and note texts of repository rows. The candidates build on one another: the
 * full one starts as a copy of the bare one, and the refused one as a copy of the full one.
 */
#include "core/selection/repo_labels.hpp"

#include <gtest/gtest.h>

namespace carrivo::selection {
namespace {

TEST(RepoItemLabel, RemoteBranchHeadAndFlags) {
  repo::RepoCandidate bare;
  bare.name = "site";
  // Each missing optional has its own wording, and flags that are off add nothing.
  EXPECT_EQ(repo_item_label("site", bare), "site (repo: no remote, branch detached, no commits)");

  repo::RepoCandidate full = bare;
  full.remote_url = "https://user:pw@example.org/x.git?token=1";
  full.branch = "main";
  full.head = "0123456789abcdef";
  full.git_file = true;
  full.has_submodules = true;
  full.uses_lfs = true;
  EXPECT_EQ(repo_item_label("repos/site",
                            full),
            "repos/site (repo: https://example.org/x.git, branch main, 0123456; worktree; has submodules; uses LFS)");

  // Ownership refusal replaces everything else, but only a warning longer than the bare text.
  repo::RepoCandidate refused = full;
  // The bare text comes first and is passed over; the longer second warning is the one shown.
  refused.warnings = {std::string(repo::kDubiousOwnershipText),
                      std::string(repo::kDubiousOwnershipText) + ": owned by someone else", "other"};
  EXPECT_EQ(repo_item_label("site", refused),
            "site (repo: git refuses this repository (dubious ownership): owned by someone else)");
  // With only the bare text left, the label falls back to remote, branch and head.
  refused.warnings = {std::string(repo::kDubiousOwnershipText)};
  EXPECT_TRUE(repo_item_label("site", refused).starts_with("site (repo: https://example.org/x.git, "));
}

TEST(RepoNote, CountsSecretMarkAndUnpushedState) {
  repo::RepoCapture c;
  c.changed_files = 3;
  c.ignored_files = 1;
  EXPECT_EQ(repo_note(c), "3 changed/untracked files, 1 ignored; unpushed commits: no");
  // A files item that is not secret leaves the note without the mark.
  c.files_item = pack::PackedItem{};
  c.unpushed = true;
  EXPECT_EQ(repo_note(c), "3 changed/untracked files, 1 ignored; unpushed commits: yes");
  c.files_item->secret = true;
  c.full_bundle = true;
  EXPECT_EQ(repo_note(c), "3 changed/untracked files, 1 ignored (SECRET); unpushed commits: yes (full bundle)");
}

}  // namespace
}  // namespace carrivo::selection
