#include "core/manifest/item_names.hpp"
#include "core/repo/restore/repo_plan.hpp"

#include <fmt/format.h>

#include "core/git/command.hpp"
#include "core/git/network_command.hpp"
#include "core/paths/stored_path.hpp"
#include "core/git/url.hpp"
#include "core/repo/restore/repo_restore.hpp"
#include "core/repo/restore/repo_rules.hpp"
#include "core/text/text.hpp"

namespace carrivo::repo {
namespace {

namespace fs = platform::fs;

bool is_hex_id(std::string_view s) { return is_object_id(s); }

// Reads repo.json; a text is the reason why the repository cannot be restored.
std::expected<RepoMeta, std::string> read_record(const fs::Path& file) {
  const std::string shown(kRepoRecordFile);
  auto info = fs::symlink_status(file);
  if (!info) {
    if (info.error().kind == platform::IoKind::NotFound) return std::unexpected(fmt::format("{} is missing", shown));
    return std::unexpected(fmt::format("cannot read {}: {}", shown, platform::system_text(info.error())));
  }
  if (!is_plain_file(file)) return std::unexpected(fmt::format("{} is not a regular file", shown));
  if (info->size > kRepoRecordMaxBytes) return std::unexpected(fmt::format("{} is too large", shown));
  auto bytes = fs::read_file(file);
  if (!bytes) return std::unexpected(fmt::format("cannot read {}: {}", shown, platform::system_text(bytes.error())));
  // The size test above may race a change of the file; the limit holds for what was read.
  if (bytes->size() > kRepoRecordMaxBytes) return std::unexpected(fmt::format("{} is too large", shown));
  auto meta = parse_repo_meta_json(*bytes);
  if (!meta) return std::unexpected(fmt::format("{} is not valid: {}", shown, meta.error().message()));
  return std::move(*meta);
}

}  // namespace

std::vector<BranchRef> filter_ref_records(std::string_view kind, const std::vector<BranchRef>& records, bool branch,
                                          std::vector<std::string>& notes) {
  std::vector<BranchRef> kept;
  std::size_t ignored = 0;
  for (const auto& r : records) {
    const bool valid = is_hex_id(r.sha) && is_valid_ref_name(r.name) && is_windows_safe_ref_path(r.name) &&
                       !(branch && r.name == "HEAD");
    if (kept.size() < kRecordListLimit && valid)
      kept.push_back(BranchRef{r.name, text::ascii_lowercase(r.sha)});
    else
      ++ignored;
  }
  if (ignored > 0) notes.push_back(fmt::format("{} {}(s) were ignored (invalid name or commit)", ignored, kind));
  return kept;
}

std::vector<std::string> filter_repo_paths(std::string_view kind, const std::vector<std::string>& paths,
                                           std::vector<std::string>& notes) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  std::size_t ignored = 0;
  for (const auto& p : paths) {
    if (kept.size() >= kRecordListLimit || check_repo_relative_path(p)) {
      ++ignored;
      continue;
    }
    if (seen.insert(p).second) kept.push_back(p);
  }
  if (ignored > 0) notes.push_back(fmt::format("{} {} path(s) were ignored (unsafe or too many)", ignored, kind));
  return kept;
}

void keep_valid_annotated_tags(std::vector<AnnotatedTag>& tags) {
  std::erase_if(tags, [](const AnnotatedTag& t) {
    return !(is_valid_ref_name(t.name) && is_windows_safe_ref_path(t.name) && is_hex_id(t.sha) &&
             is_hex_id(t.target_sha) && (!t.tagger_message_b64 || t.tagger_message_b64->size() <= 200000));
  });
}

namespace {

// The repos-files/ item of the same repository, when the backup has one.
void find_files_item(RepoPlan& plan, const restore::stage::StagedBackup& staged) {
  const std::string files_name = manifest::repo_files_item(plan.name);
  for (const auto& item : staged.manifest.items) {
    if (item.name != files_name) continue;
    plan.files_dir = staged.folder / fs::path_from_utf8(item.id);
    plan.files_entries = item.entries;
    plan.files_secret = item.secret;
    for (const auto& s : staged.skipped)
      if (s.item == item.id) plan.skipped_entries.insert(s.path);
    break;
  }
}

// The branch, remote name and upstream as both our rules and git's check-ref-format take them; git
// runs in `git_dir` for its name checks (a folder, not a repository). A refusal when the record
// cannot be rebuilt at all.
std::optional<std::string> check_ref_names(RepoPlan& plan, RepoMeta& meta, const fs::Path& git_dir) {
  if (meta.branch) {
    const bool rule = is_valid_branch_name(*meta.branch);
    auto asked = git::check_ref_format(git_dir, *meta.branch, true);
    if (!asked) return asked.error().text();
    if (!rule || !*asked) return "repo.json has an invalid branch name";
    if (!is_windows_safe_ref_path(*meta.branch)) {
      plan.notes.push_back(fmt::format("branch {} cannot be stored on this system: checked out detached",
                                       text::sanitize_for_terminal(*meta.branch)));
      meta.branch.reset();
      meta.upstream.reset();
    }
  }
  if (meta.remote_name) {
    bool ok = is_valid_remote_name(*meta.remote_name);
    if (ok) {
      auto asked = git::check_ref_format(git_dir, fmt::format("refs/remotes/{}/HEAD", *meta.remote_name), false);
      ok = asked && *asked;
    }
    if (ok)
      plan.usable_remote_name = *meta.remote_name;
    else
      plan.notes.emplace_back("the recorded remote name is invalid; 'origin' is used");
  }
  if (meta.upstream) {
    bool ok = is_valid_upstream(*meta.upstream) && find_slash(*meta.upstream).has_value();
    if (ok) {
      auto asked = git::check_ref_format(git_dir, fmt::format("refs/remotes/{}", *meta.upstream), false);
      ok = asked && *asked;
    }
    if (!ok) {
      plan.notes.emplace_back("the recorded upstream is invalid and was ignored");
      meta.upstream.reset();
    }
  }
  return std::nullopt;
}

void check_remote_url(RepoPlan& plan, const RepoMeta& meta) {
  if (!meta.remote_url) return;
  if (!is_acceptable_remote_url(*meta.remote_url, plan.file_remotes_allowed)) {
    plan.notes.emplace_back(
        "the recorded remote URL is not usable (only https, http, ssh, git or user@host:path are accepted); no "
        "remote is configured");
    return;
  }
  std::string stripped = git::strip_url_credentials(*meta.remote_url);
  if (stripped != *meta.remote_url) plan.notes.emplace_back("credentials or a query were removed from the remote URL");
  if (is_acceptable_remote_url(stripped, plan.file_remotes_allowed)) {
    const std::string lower = text::ascii_lowercase(stripped);
    plan.unencrypted_remote = lower.starts_with("http://") || lower.starts_with("git://");
    plan.usable_remote_url = std::move(stripped);
  } else {
    plan.notes.emplace_back("the recorded remote URL is not usable; no remote is configured");
  }
}

void filter_record_lists(RepoMeta& meta, std::vector<std::string>& notes) {
  meta.branches = filter_ref_records("branch", meta.branches, true, notes);
  meta.tags = filter_ref_records("tag", meta.tags, false, notes);
  keep_valid_annotated_tags(meta.annotated_tags);
  if (meta.annotated_tags.size() > kRecordListLimit) meta.annotated_tags.resize(kRecordListLimit);
  meta.staged = filter_repo_paths("staged", meta.staged, notes);
  meta.deleted = filter_repo_paths("deleted", meta.deleted, notes);
  meta.intent_to_add = filter_repo_paths("intent-to-add", meta.intent_to_add, notes);
  if (meta.submodule_paths.size() > kRecordListLimit) meta.submodule_paths.resize(kRecordListLimit);
}

// The bundle and the two diffs the record names, each used only under its own name and when usable.
void choose_record_files(RepoPlan& plan, const RepoMeta& meta, const fs::Path& record_dir) {
  if (meta.bundle) {
    const fs::Path bundle = record_dir / fs::path_from_utf8(kBundleFile);
    if (*meta.bundle != kBundleFile || !is_plain_file(bundle)) {
      plan.notes.emplace_back("the bundle file is missing or has an unexpected name and is ignored");
    } else if (meta.bundle_kind && (*meta.bundle_kind == "unpushed" || *meta.bundle_kind == "full")) {
      plan.bundle_path = bundle;
      plan.usable_bundle_kind = *meta.bundle_kind;
    } else if (meta.bundle_kind && *meta.bundle_kind == "incremental-shallow") {
      plan.notes.emplace_back(
          "the bundle of a shallow clone is not standalone and is skipped (the remote is cloned instead)");
    } else {
      plan.notes.emplace_back("the bundle has an unknown kind and is skipped");
    }
  }
  if (meta.staged_diff) {
    const fs::Path diff = record_dir / fs::path_from_utf8(kStagedDiffFile);
    if (*meta.staged_diff == kStagedDiffFile && is_usable_staged_diff(diff))
      plan.staged_diff_path = diff;
    else
      plan.notes.emplace_back("the staged diff is missing or unexpected and is ignored");
  }
  if (meta.unstaged_diff) {
    // Without it the working tree's mode changes are not known; nothing else depends on it.
    const fs::Path diff = record_dir / fs::path_from_utf8(kUnstagedDiffFile);
    if (*meta.unstaged_diff == kUnstagedDiffFile && is_usable_staged_diff(diff)) plan.unstaged_diff_path = diff;
  }
}

}  // namespace

RepoPlan validate_repo_record(const restore::stage::StagedBackup& staged, const fs::Path& target, std::string_view name,
                              const manifest::Item* record_item, bool file_remotes_allowed) {
  RepoPlan plan;
  plan.file_remotes_allowed = file_remotes_allowed;
  plan.name = std::string(name);
  plan.item_name = manifest::repo_item(plan.name);
  plan.target = target;
  plan.destination = target;
  auto refuse = [&](std::string reason) {
    plan.cannot_restore = std::move(reason);
    plan.notes.clear();
    plan.meta.reset();
    return plan;
  };

  if (auto r = check_repo_folder_name(name)) return refuse(std::string(*r));
  if (auto r = paths::check_stored_path(name)) return refuse(fmt::format("unsafe folder name: {}", *r));
  if (auto r = paths::check_windows_name(name)) return refuse(fmt::format("unsafe folder name: {}", *r));

  plan.destination = target / fs::path_from_utf8(name);
  plan.dest_exists = destination_exists(plan.destination);
  find_files_item(plan, staged);
  if (!record_item) return plan;

  const fs::Path record_dir = staged.folder / fs::path_from_utf8(record_item->id);
  auto read = read_record(record_dir / fs::path_from_utf8(kRepoRecordFile));
  if (!read) return refuse(read.error());
  RepoMeta meta = std::move(*read);

  if (meta.v != 1) return refuse(fmt::format("unsupported repo.json version {}", meta.v));
  if (meta.dir_name != plan.name) return refuse("repo.json does not belong to this folder");
  if (meta.head) {
    if (!is_object_id(*meta.head)) return refuse("repo.json has an invalid HEAD commit");
    meta.head = text::ascii_lowercase(*meta.head);
  }
  // Every rebuild needs git; without it the failure would only name the missing file.
  if (!git::is_git_available())
    return refuse(fmt::format("git not found: install git and run the restore again to rebuild {}", plan.name));
  if (auto r = check_ref_names(plan, meta, staged.folder)) return refuse(std::move(*r));
  check_remote_url(plan, meta);
  filter_record_lists(meta, plan.notes);
  choose_record_files(plan, meta, record_dir);
  plan.method = plan.usable_remote_url ? RepoMethod::Clone : plan.bundle_path ? RepoMethod::Bundle : RepoMethod::FilesOnly;
  plan.meta = std::move(meta);
  return plan;
}

}  // namespace carrivo::repo
