// The repository part of a restore's plan: one plan per backed-up repository in manifest order,
// folder-name collisions, conflict policies, and the lines of the preview.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/repo/restore/repo_plan.hpp"

namespace carrivo::repo {

// Plans for every "repos/" item, then for files items without a record. Never fails.
// `file_remotes_allowed`: the settings' allow_file_remotes.
std::vector<RepoPlan> prepare_repo_restores(const restore::stage::StagedBackup& staged,
                                            const platform::fs::Path& target, bool file_remotes_allowed);

// Every plan gets the item map's policy for its item name (exact), else the default.
void set_repo_conflict_policies(std::vector<RepoPlan>& plans, ConflictPolicy default_policy,
                                const std::map<std::string, ConflictPolicy, std::less<>>& item_policies);

// True when the destination of a restorable plan existed when planned or exists now (a link too).
bool any_repo_destination_exists(const std::vector<RepoPlan>& plans);

// The preview lines (no line ends).
std::vector<std::string> render_repo_plan(const std::vector<RepoPlan>& plans, bool verbose);

// What a rebuild of this record cannot bring back (stashes, submodules, LFS objects, ...).
std::vector<std::string> repo_capture_warnings(const RepoMeta& meta);

// The first five names, sanitised, then "and N more", joined with ", ".
std::string join_names_for_display(const std::vector<std::string>& names);

}  // namespace carrivo::repo
