// The steps of the restore command in the order run_restore takes them, and what each one hands
// on to the next: keys, client and staging root; the staged backup; the plans; the outcomes.
#pragma once

#include <expected>
#include <utility>
#include <vector>

#include "cli/args.hpp"
#include "cli/restore/apply_and_report.hpp"
#include "cli/restore/item_policy.hpp"
#include "cli/restore/repositories.hpp"
#include "cli/restore/staging_guard.hpp"
#include "core/cancel/cancel.hpp"
#include "core/client/server_client.hpp"
#include "core/error/error.hpp"
#include "core/kdf/kdf.hpp"
#include "core/restore/apply/extensions.hpp"
#include "core/restore/plan/restore_plan.hpp"
#include "core/restore/stage/stage_backup.hpp"
#include "core/state/settings.hpp"
#include "platform/fs.hpp"

// The folder's namespace is restore_cmd, not restore: in cli, restore:: stays the core component.
namespace carrivo::cli::restore_cmd {

// A step either hands its result on or ends the command: with an error for main to print, or with
// an exit code of its own once it has said why (0 when the user declined, 130 after a Ctrl-C).
using Ending = Result<int>;
template <class T>
using Step = std::expected<T, Ending>;
inline std::unexpected<Ending> end_with(Error error) {
  return std::unexpected<Ending>(std::unexpected(std::move(error)));
}
inline std::unexpected<Ending> end_with(int exit_code) { return std::unexpected<Ending>(exit_code); }

struct Prepared {
  std::vector<ItemPolicy> item_policies;  // as typed: the backup they must name is not here yet
  kdf::Keys keys;
  client::ServerClient client;
  platform::fs::Path staging_root;
  CancelFlag cancel;  // set by Ctrl-C from here on
  bool allow_file_remotes = false;  // the settings': local remotes for the rebuilt repositories
};

// Refuses a restore with nowhere to go, checks the item policies as typed, turns the code into
// keys (wiping it), sets up the client and the staging root, and installs the Ctrl-C handler.
Result<Prepared> prepare(RestoreArgs& args, const state::Settings& settings);

struct Staged {
  restore::stage::StagedBackup backup;
  StagingGuard guard;  // removes the decrypted files on every way out
};

// Downloads and checks the backup into the staging root; a Ctrl-C during the download ends with
// 130 once the staging folder is gone. Tells the server and the local state the backup was used.
Step<Staged> stage(const Prepared& prepared);

struct Plans {
  platform::fs::Path target;
  ItemPolicies item_policies;
  restore::plan::RestorePlan files;
  RepoPlans repos;  // none with --no-repos
  restore::apply::SavedExtensionLists extensions;
  // --on-conflict, else backup; the conflict question may replace it.
  restore::apply::ConflictPolicy default_policy = restore::apply::ConflictPolicy::Backup;
};

// Settles the target (asking for it when not given), matches the item policies to the backup, and
// makes the plans for files, repositories and extensions.
Result<Plans> make_plans(const RestoreArgs& args, const Prepared& prepared, Staged& staged);

// Frees the staged manifest's entries: the plans hold all that the steps after them read of every
// entry, and the entries would otherwise stay beside the plan until the restore ends.
void release_manifest_entries(Staged& staged);

// Shows the plans and asks before writing: "Apply? [y/N] " and, when existing items differ and
// nothing says what to do with them, the conflict question. Ends with 0 when the answer is no, and
// with an error when --yes alone would write outside the target or a 'stop' repository exists.
Step<void> preview_and_confirm(const RestoreArgs& args, Plans& plans);

// What the writing steps did, for the steps after them and the verdict.
struct Outcomes {
  ApplyOutcome files;
  RepoTally repos;
  bool extensions_interrupted = false;
};

// After the files: the rebuilds and the Repositories report, unless the apply was interrupted.
RepoTally rebuild_repositories(const Plans& plans, const ApplyOutcome& files, const CancelFlag& cancel,
                               bool verbose);

// The VS Code installs and the Editor extensions report, once everything before them went through.
// True when a Ctrl-C cut the installs short.
bool install_extensions(const RestoreArgs& args, const Plans& plans, const Outcomes& done,
                        const CancelFlag& cancel);

// Ends the Ctrl-C handling and gives the exit code: 130 after an interrupt, else 0, or the error
// that counts what could not be restored.
Result<int> verdict(const Outcomes& done);

}  // namespace carrivo::cli::restore_cmd
