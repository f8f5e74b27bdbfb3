#include "cli/commands/selfcheck.hpp"

namespace carrivo::cli {

CheckResult worker_roundtrip_check(const SelfcheckArgs& args) {
  if (args.offline) return {"worker-roundtrip", CheckStatus::Skip, "--offline given"};
  return {"worker-roundtrip", CheckStatus::Fail, "the server trip is not available yet"};
}

}  // namespace carrivo::cli
