#include "cli/expiry.hpp"

namespace carrivo::cli {

void show_expiry_notice() {}

}  // namespace carrivo::cli
