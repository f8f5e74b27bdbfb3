/*
 * Turns the items of a staged backup into repository plans and renders those plans as preview
 * lines. Planning walks the manifest twice, records first and then files items that no record
 * claims, and settles name collisions once the list is complete. Conflict policies come from a
 * separate call, which has to precede rendering because the preview prints what happens to an
 * existing destination. A plan that cannot be restored stays in the list with its reason.
 */
#include "core/manifest/item_names.hpp"
#include "core/repo/restore/repo_plans.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "core/git/url.hpp"
#include "core/repo/restore/repo_restore.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace carrivo::repo {
namespace {

namespace fs = platform::fs;
using text::sanitize_for_terminal;

constexpr std::string_view kRecordPrefix = manifest::kRepoPrefix;
constexpr std::string_view kFilesPrefix = manifest::kRepoFilesPrefix;

std::string source_text(const RepoPlan& plan) {
  if (plan.method == RepoMethod::Clone && plan.usable_remote_url)
    return fmt::format("clone {} (network)", sanitize_for_terminal(git::strip_url_credentials(*plan.usable_remote_url)));
  if (plan.method == RepoMethod::Bundle) return "init locally from bundle";
  return "files only (init locally)";
}

// A head without a branch is a detached one, and no head means no commits yet. "main" is only
// display text for a record that names no branch.
std::string head_text(const RepoMeta& meta) {
  if (meta.branch && meta.head)
    return fmt::format("branch {} at {}", sanitize_for_terminal(*meta.branch), short_commit_id(*meta.head));
  if (meta.head) return fmt::format("detached at {}", short_commit_id(*meta.head));
  return fmt::format("no commits yet (branch {})", sanitize_for_terminal(meta.branch.value_or("main")));
}

std::string bundle_text(const RepoPlan& plan, const RepoMeta& meta) {
  // Needs both the path and the kind. A record that names a bundle while the plan lacks either
  // gives "not used", which tells it apart from a record without a bundle.
  if (plan.bundle_path && plan.usable_bundle_kind)
    return fmt::format("bundle: {}; commits will be applied from it", *plan.usable_bundle_kind);
  return meta.bundle ? "bundle: not used" : "bundle: none";
}

std::string policy_text(const RepoPlan& plan) {
  switch (plan.policy) {
    case ConflictPolicy::Stop: return "the restore will stop before writing anything";
    case ConflictPolicy::Skip: return "this repository will be skipped";
    case ConflictPolicy::Backup: break;
  }
  // Computed for the preview with the current time. The restore builds its own name later, so its
  // stamp can differ from this one.
  const fs::Path renamed = repo_backup_name(plan.destination, 0);
  return fmt::format("will be renamed to {}",
                     sanitize_for_terminal(text::to_valid_utf8(fs::path_to_utf8(renamed.filename()))));
}

}  // namespace

std::vector<RepoPlan> prepare_repo_restores(const restore::stage::StagedBackup& staged, const fs::Path& target,
                                            bool file_remotes_allowed) {
  std::vector<RepoPlan> plans;
  // Holds the spelling as recorded, so "repos-files/App" is not claimed by "repos/app".
  std::unordered_set<std::string> record_names;
  for (const auto& item : staged.manifest.items) {
    if (!item.name.starts_with(kRecordPrefix)) continue;
    const std::string name = item.name.substr(kRecordPrefix.size());
    record_names.insert(name);
    plans.push_back(validate_repo_record(staged, target, name, &item, file_remotes_allowed));
  }
  for (const auto& item : staged.manifest.items) {
    if (!item.name.starts_with(kFilesPrefix)) continue;
    const std::string name = item.name.substr(kFilesPrefix.size());
    if (record_names.contains(name)) continue;
    RepoPlan plan = validate_repo_record(staged, target, name, nullptr, file_remotes_allowed);
    // A reason already given by the validation is kept; this one only fills the gap.
    if (!plan.cannot_restore) plan.cannot_restore = "the repository record (repos/...) is missing from the backup";
    plans.push_back(std::move(plan));
  }

  std::unordered_set<std::string> taken;
  for (auto& plan : plans) {
    // A plan that cannot be restored will not create a folder, so it neither reserves a name nor
    // gets a skip reason.
    if (plan.cannot_restore) continue;
    // Compared in lower case because "Tool" and "TOOL" are one folder on a case-insensitive file
    // system.
    const std::string lower = text::lowercase(plan.name);
    const manifest::Item* folder = nullptr;
    for (const auto& item : staged.manifest.items) {
      if (item.kind != "folder") continue;
      // Only the first path component matters: "Projects/readme.txt" gives "projects". Without a
      // slash, find returns npos and substr takes the whole name.
      if (text::lowercase(std::string_view(item.name).substr(0, item.name.find('/'))) == lower) {
        folder = &item;
        break;
      }
    }
    if (folder) {
      plan.will_be_skipped = fmt::format("collides with folder item {}", folder->name);
      continue;
    }
    // The first plan in list order keeps the name; insert reports false for later ones and they
    // are skipped.
    if (!taken.insert(lower).second) plan.will_be_skipped = "another repository uses the same folder name";
  }
  return plans;
}

void set_repo_conflict_policies(std::vector<RepoPlan>& plans, ConflictPolicy default_policy,
                                const std::map<std::string, ConflictPolicy, std::less<>>& item_policies) {
  for (auto& plan : plans) {
    auto it = item_policies.find(plan.item_name);
    // Overwrites what an earlier call set. Keys that match no plan are ignored.
    plan.policy = it != item_policies.end() ? it->second : default_policy;
  }
}

bool any_repo_destination_exists(const std::vector<RepoPlan>& plans) {
  for (const auto& plan : plans)
    if (plan.restorable() && (plan.dest_exists || destination_exists(plan.destination))) return true;
  return false;
}

std::vector<std::string> render_repo_plan(const std::vector<RepoPlan>& plans, bool verbose) {
  std::vector<std::string> lines;
  for (const auto& plan : plans) {
    lines.push_back(fmt::format("{}{}  ->  {}", manifest::kRepoPrefix, sanitize_for_terminal(plan.name),
                                text::sanitize_for_terminal(fs::path_to_utf8(plan.destination))));
    if (plan.cannot_restore) {
      lines.push_back(fmt::format("  cannot be restored: {}", sanitize_for_terminal(*plan.cannot_restore)));
      continue;
    }
    if (plan.will_be_skipped) {
      lines.push_back(fmt::format("  will be skipped: {}", sanitize_for_terminal(*plan.will_be_skipped)));
      continue;
    }
    if (!plan.meta) continue;
    const RepoMeta& meta = *plan.meta;
    lines.push_back(fmt::format("  source: {}", source_text(plan)));
    if (plan.method == RepoMethod::Clone && plan.unencrypted_remote)
      lines.emplace_back("  warning: unencrypted remote (anyone on the network can alter it)");
    lines.push_back(fmt::format("  {}", head_text(meta)));
    lines.push_back(fmt::format("  {}", bundle_text(plan, meta)));
    std::size_t files = 0;
    for (const auto& e : plan.files_entries)
      if (e.t != manifest::EntryKind::Folder) ++files;
    lines.push_back(fmt::format("  {} file(s) overlaid{}; {} deleted; {} staged", files,
                                plan.files_secret ? " [SECRET]" : "", meta.deleted.size(), meta.staged.size()));
    for (const auto& w : repo_capture_warnings(meta)) lines.push_back(fmt::format("  note: {}", w));
    // The count covers the whole preview so far, not this repository, and is taken once before the
    // loop, so a plan's notes appear all together or not at all. The capture warnings above are
    // not subject to it.
    if (verbose || lines.size() <= 11)
      for (const auto& n : plan.notes) lines.push_back(fmt::format("  note: {}", sanitize_for_terminal(n)));
    if (plan.dest_exists) lines.push_back(fmt::format("  destination exists: {}", policy_text(plan)));
  }
  return lines;
}

std::vector<std::string> repo_capture_warnings(const RepoMeta& meta) {
  std::vector<std::string> out;
  if (meta.stash_count > 0)
    out.push_back(fmt::format("{} stash entr{} NOT restored", meta.stash_count, meta.stash_count == 1 ? "y" : "ies"));
  if (meta.submodules || !meta.submodule_paths.empty()) {
    std::string list;
    // At most five paths are listed. A record with the flag but no paths gets the sentence without
    // parentheses.
    for (std::size_t i = 0; i < meta.submodule_paths.size() && i < 5; ++i) {
      if (!list.empty()) list += ", ";
      list += sanitize_for_terminal(meta.submodule_paths[i]);
    }
    out.push_back(fmt::format("submodules NOT restored{}", list.empty() ? std::string() : fmt::format(" ({})", list)));
  }
  if (meta.lfs) out.emplace_back("Git LFS objects NOT restored (files stay as pointers)");
  if (meta.operation_in_progress)
    out.push_back(fmt::format("operation in progress ({}) NOT restored", sanitize_for_terminal(*meta.operation_in_progress)));
  if (meta.partial_clone) out.emplace_back("partial clone: missing objects are not restored");
  if (meta.is_shallow) out.emplace_back("shallow clone: history is not completed");
  if (meta.worktree) out.emplace_back("was a linked worktree: restored as a normal repository");
  return out;
}

std::string join_names_for_display(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < 5; ++i) {
    if (!out.empty()) out += ", ";
    out += sanitize_for_terminal(names[i]);
  }
  // Six names leave 6 - 5 = 1, so the text ends in ", and 1 more"; exactly five add nothing.
  if (names.size() > 5) out += fmt::format(", and {} more", names.size() - 5);
  return out;
}

}  // namespace carrivo::repo
