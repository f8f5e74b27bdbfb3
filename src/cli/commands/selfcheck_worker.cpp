#include "cli/commands/selfcheck.hpp"

namespace carrivo::cli {

CheckResult worker_trip(const std::string& /*cleaned_url*/) {
  return {"worker-roundtrip", CheckStatus::Fail, "the server trip is not available yet"};
}

}  // namespace carrivo::cli
