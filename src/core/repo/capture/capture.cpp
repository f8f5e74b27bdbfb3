/*
 * Captures one repository by making a numbered folder, letting the worktree and bundle steps fill
 * a shared CaptureWork, writing repo.json and packing the results. capture_repository owns the
 * folder and clears it on failure, while capture_repository_into does the work inside it. The meta
 * is serialized after the steps that add to it, and packing follows because repo.json is one of
 * the packed files.
 */
#include "core/manifest/item_names.hpp"
#include "core/repo/capture/capture.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "core/repo/capture/bundle.hpp"
#include "core/repo/capture/worktree.hpp"

namespace carrivo::repo {

namespace {

// Atomic, so that captures running at the same time in this process get different folder numbers.
std::atomic<std::uint64_t> g_capture_counter{0};

// Turns a cancelled packing into the cancellation error of this module, so callers see one kind of
// cancellation whether git or the packing was stopped. Other pack errors are wrapped whole.
std::expected<pack::PackedItem, RepoError> packed(std::expected<pack::PackedItem, pack::PackError> r) {
  if (r) return std::move(*r);
  if (r.error().kind() == pack::PackError::Kind::Cancelled) return std::unexpected(RepoError::cancelled());
  return std::unexpected(RepoError::pack(std::move(r).error()));
}

std::expected<RepoCapture, RepoError> capture_repository_into(const RepoCandidate& candidate,
                                                              std::string_view repo_item_name,
                                                              std::string_view files_item_name,
                                                              const std::vector<std::string>& agent_files,
                                                              const pack::ScanOptions& options,
                                                              const fs::Path& folder,
                                                              std::uint64_t full_bundle_limit_kib) {
  CaptureWork work{candidate, git::GitContext{candidate.path, options.cancel}, folder, {}, {}, {}, {}};
  work.full_bundle_limit_kib = full_bundle_limit_kib;
  if (auto r = capture_working_tree_lists(work, options.skip_names, agent_files); !r) {
    return std::unexpected(std::move(r).error());
  }
  if (auto r = capture_bundle_and_records(work); !r) return std::unexpected(std::move(r).error());
  // Must come after capture_working_tree_lists, which prepares the shared work, and before the
  // notes are copied into the meta.
  WorkingTreeSelection selection = select_working_tree_files(work);

  RepoMeta& meta = work.meta;
  meta.v = 1;
  meta.name = candidate.name;
  // An item name that repo_name_of cannot read is used whole.
  meta.dir_name = std::string(manifest::repo_name_of(repo_item_name).value_or(repo_item_name));
  meta.branch = candidate.branch;
  meta.head = candidate.head;
  meta.upstream = candidate.upstream;
  meta.worktree = candidate.git_file;
  meta.submodules = candidate.has_submodules;
  meta.lfs = candidate.uses_lfs;
  // A copy, because work.notes is moved into the result at the end.
  meta.notes = work.notes;
  auto bytes = serialize_repo_meta(meta);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  if (auto w = fs::write_file(folder / "repo.json", *bytes); !w) return std::unexpected(RepoError::io(w.error()));

  // Carries over the cancellation alone; the caller's skip names went to
  // capture_working_tree_lists and are not applied again to the chosen files.
  pack::ScanOptions pack_options;
  pack_options.cancel = options.cancel;
  auto record = packed(pack::pack_files(folder, {"repo.json", "unpushed.bundle", "staged.diff", "unstaged.diff"},
                                        repo_item_name, "repo", false, pack_options));
  if (!record) return std::unexpected(std::move(record).error());
  RepoCapture capture;
  // With no files taken there is no second item, and files_item stays empty.
  if (!selection.taken.empty()) {
    auto files = packed(pack::pack_files(candidate.path, selection.taken, files_item_name, "repofiles",
                                         selection.secret, pack_options));
    if (!files) return std::unexpected(std::move(files).error());
    auto& warnings = files->warnings;
    // The warnings of both steps are merged; sorting puts equal texts side by side, which
    // std::unique needs to drop the repeats.
    warnings.insert(warnings.end(), work.file_warnings.begin(), work.file_warnings.end());
    std::sort(warnings.begin(), warnings.end());
    warnings.erase(std::unique(warnings.begin(), warnings.end()), warnings.end());
    capture.files_item = std::move(*files);
  }
  // The size is read before the record is moved from on the next line.
  capture.repo_bytes = record->size;
  capture.repo_item = std::move(*record);
  capture.notes = std::move(work.notes);
  capture.changed_files = selection.changed_files;
  capture.ignored_files = selection.ignored_files;
  capture.unpushed = meta.unpushed;
  capture.full_bundle = meta.bundle_kind == "full";
  return capture;
}

}  // namespace

std::expected<RepoCapture, RepoError> capture_repository(const RepoCandidate& candidate,
                                                         std::string_view repo_item_name,
                                                         std::string_view files_item_name,
                                                         const std::vector<std::string>& agent_files,
                                                         const pack::ScanOptions& options,
                                                         const fs::Path& repos_pending_folder,
                                                         std::uint64_t full_bundle_limit_kib) {
  // Tested before a number is taken or a folder made, so a refused candidate leaves nothing
  // behind.
  if (std::any_of(candidate.warnings.begin(), candidate.warnings.end(),
                  [](const std::string& w) { return w.starts_with(kDubiousOwnershipText); })) {
    return std::unexpected(RepoError::dubious_ownership());
  }
  // The counter starts at 0 in each process, so a folder with this number may already exist. It is
  // emptied first, or old files could be packed as part of this capture.
  const fs::Path folder = repos_pending_folder / std::to_string(g_capture_counter.fetch_add(1));
  (void)fs::remove_all(folder);
  if (auto made = fs::create_dirs(folder); !made) return std::unexpected(RepoError::io(made.error()));
  auto result = capture_repository_into(candidate, repo_item_name, files_item_name, agent_files, options, folder,
                                        full_bundle_limit_kib);
  // On success the folder stays, because the packed items still refer to its files.
  if (!result) (void)fs::remove_all(folder);
  return result;
}

}  // namespace carrivo::repo
