// The switch into the applying phase, the apply itself with its progress line, the SSH folder's
// permissions, and the Restore report.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "cli/restore/item_policy.hpp"
#include "core/cancel/cancel.hpp"
#include "core/error/error.hpp"
#include "core/restore/apply/apply.hpp"
#include "core/restore/plan/restore_plan.hpp"

namespace carrivo::cli::restore_cmd {

struct ApplyOutcome {
  enum class Kind { Complete, HadFailures, Interrupted };
  Kind kind = Kind::Complete;
  // HadFailures: failed entries + links not created + 1 when the apply stopped early.
  std::uint64_t failures = 0;
};

// The outcome of a report: Interrupted first, then HadFailures when anything failed.
ApplyOutcome outcome_of(const restore::apply::ApplyReport& report);

// Loses the phase race only to a Ctrl-C that came first: it then waits for that thread to end the
// process and fails with "interrupted before anything was written". The refusal of a 'stop' item
// comes back under "nothing was written"; no report is printed for an apply error.
Result<ApplyOutcome> apply_and_report(const restore::plan::RestorePlan& plan,
                                      const ItemPolicies& item_policies,
                                      restore::apply::ConflictPolicy default_policy,
                                      const CancelFlag& cancel, bool verbose);

}  // namespace carrivo::cli::restore_cmd
