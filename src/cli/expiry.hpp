// The backup-expiry notice shown before every command but derive.
#pragma once

namespace carrivo::cli {

// Prints the notice on standard error when it is due; never fails.
void show_expiry_notice();

}  // namespace carrivo::cli
