#include "cli/expiry.hpp"

#include "core/state/expiry.hpp"

namespace carrivo::cli {

void show_expiry_notice() { state::warn_if_backup_expiring(); }

}  // namespace carrivo::cli
