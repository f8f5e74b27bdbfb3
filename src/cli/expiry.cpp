#include "cli/expiry.hpp"

#include "core/state/expiry.hpp"
#include "core/time/time.hpp"
#include "platform/console.hpp"

namespace carrivo::cli {

void show_expiry_notice(const state::Settings& settings) {
  const std::string now = settings.fake_now.value_or(time::now_timestamp());
  // Straight to the handle, as every other line on standard error: C stdio would hold it back
  // (and turn its line end into CR LF) on Windows.
  if (auto text = state::backup_expiry_notice(now)) platform::console::write_stderr(*text + "\n");
}

}  // namespace carrivo::cli
