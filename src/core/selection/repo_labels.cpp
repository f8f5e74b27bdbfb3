/*
 * Turns a found or captured repository into the text of its review row. The label describes the
 * repository as the search found it, the note what the capture took, and an ownership refusal
 * takes the place of all other details in the label.
 */
#include "core/selection/repo_labels.hpp"

#include <fmt/format.h>

#include "core/git/url.hpp"
#include "core/text/text.hpp"

namespace carrivo::selection {

// The pointer leads into candidate.warnings and is valid only while that vector stays unchanged.
const std::string* dubious_ownership_warning(const repo::RepoCandidate& candidate) {
  for (const auto& w : candidate.warnings)
    if (w.size() > repo::kDubiousOwnershipText.size() && w.starts_with(repo::kDubiousOwnershipText)) return &w;
  return nullptr;
}

std::string repo_item_label(std::string_view name, const repo::RepoCandidate& candidate) {
  if (const std::string* w = dubious_ownership_warning(candidate)) return fmt::format("{} (repo: {})", name, *w);
  // The label is printed, so a login in the remote address must not reach it.
  const std::string remote =
      candidate.remote_url ? git::strip_url_credentials(*candidate.remote_url) : std::string("no remote");
  const std::string branch = candidate.branch.value_or("detached");
  const std::string head = candidate.head ? text::char_prefix(*candidate.head, 7) : std::string("no commits");
  std::string label = fmt::format("{} (repo: {}, branch {}, {}", name, remote, branch, head);
  if (candidate.git_file) label += "; worktree";
  if (candidate.has_submodules) label += "; has submodules";
  if (candidate.uses_lfs) label += "; uses LFS";
  label += ")";
  return label;
}

std::string repo_note(const repo::RepoCapture& capture) {
  const bool secret_files = capture.files_item && capture.files_item->secret;
  // full_bundle matters only when there are unpushed commits; without them the answer is "no".
  const char* unpushed = !capture.unpushed ? "no" : capture.full_bundle ? "yes (full bundle)" : "yes";
  return fmt::format("{} changed/untracked files, {} ignored{}; unpushed commits: {}", capture.changed_files,
                     capture.ignored_files, secret_files ? " (SECRET)" : "", unpushed);
}

}  // namespace carrivo::selection
