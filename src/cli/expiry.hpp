// The backup-expiry notice shown before every command but derive.
#pragma once

#include "core/state/settings.hpp"

namespace carrivo::cli {

// Prints the notice on standard error when it is due; never fails. The clock is the settings'
// fake time when there is one.
void show_expiry_notice(const state::Settings& settings);

}  // namespace carrivo::cli
