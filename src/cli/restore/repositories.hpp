// The repository side of a restore. Stand-in until the repository rebuild is part of the program:
// a backup's repository items are left out of the restore with a reason of their own.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "core/cancel/cancel.hpp"
#include "core/restore/apply/apply.hpp"
#include "core/restore/stage/stage_backup.hpp"
#include "platform/fs.hpp"

namespace carrivo::cli::restore {

using ItemPolicies = std::map<std::string, carrivo::restore::apply::ConflictPolicy, std::less<>>;

struct RepoPlans {};

inline RepoPlans prepare_repositories(const carrivo::restore::stage::StagedBackup&, const platform::fs::Path&) {
  return {};
}
inline void set_repository_policies(RepoPlans&, carrivo::restore::apply::ConflictPolicy, const ItemPolicies&) {}
inline std::size_t repository_count(const RepoPlans&) { return 0; }
inline std::string render_repositories_preview(const RepoPlans&, bool) { return {}; }
inline bool repo_question_needed(const RepoPlans&, const ItemPolicies&) { return false; }
inline std::optional<std::string> stopped_repository(const RepoPlans&) { return std::nullopt; }

struct RepoTally {
  std::size_t failed = 0;
  bool interrupted = false;
};
inline RepoTally restore_repositories(const RepoPlans&, const CancelFlag&, bool) { return {}; }

}  // namespace carrivo::cli::restore
