// The restore command: a code becomes keys, the backup is downloaded and checked into a private
// staging folder, the target is settled, the plans for files and repositories are previewed and
// confirmed, then applied; repositories are rebuilt and editor extensions reinstalled last.
#include <utility>

#include "cli/commands/commands.hpp"
#include "cli/restore/apply_and_report.hpp"
#include "cli/restore/steps.hpp"

namespace carrivo::cli {

Result<int> run_restore(RestoreArgs args, const state::Settings& settings) {
  auto prepared = restore_cmd::prepare(args, settings);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto staged = restore_cmd::stage(*prepared);
  if (!staged) return std::move(staged.error());
  auto plans = restore_cmd::make_plans(args, *prepared, *staged);
  if (!plans) return std::unexpected(std::move(plans.error()));
  restore_cmd::release_manifest_entries(*staged);
  if (auto go = restore_cmd::preview_and_confirm(args, *plans); !go) return std::move(go.error());

  restore_cmd::Outcomes done;
  auto files = restore_cmd::apply_and_report(plans->files, plans->item_policies, plans->default_policy,
                                             prepared->cancel, args.verbose);
  if (!files) return std::unexpected(std::move(files.error()));
  done.files = *files;
  done.repos = restore_cmd::rebuild_repositories(*plans, done.files, prepared->cancel, args.verbose);
  // The decrypted files go before the extensions are installed.
  staged->guard.release();
  done.extensions_interrupted = restore_cmd::install_extensions(args, *plans, done, prepared->cancel);
  return restore_cmd::verdict(done);
}

}  // namespace carrivo::cli
