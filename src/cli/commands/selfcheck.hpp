// The selfcheck command's pieces: the nine checks, their printing, and the server probe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/state/settings.hpp"
#include "cli/args.hpp"
#include "cli/commands/selfcheck_sample.hpp"
#include "core/client/client_error.hpp"
#include "core/kdf/known_answers.hpp"

namespace carrivo::cli {

inline constexpr std::string_view kSampleCode = kdf::kSample.display_form;

struct CheckCounters {
  unsigned passed = 0;
  unsigned failed = 0;
  unsigned skipped = 0;
};

// Counts the result and prints its line.
void print_check_result(CheckCounters& counters, const CheckResult& result);
std::string delete_step_error_text(const client::ClientError& e);

// The URL the server check talks to: --url as given, else the settings' server URL (a usable
// CARRIVO_URL), else the built-in one; then trimmed and cut of its trailing '/'.
std::string selfcheck_url(const std::optional<std::string>& url_option, const state::Settings& settings);
// Whether a TCP connection to the URL's host and port can be made (4 s per address).
bool probe_server(std::string_view cleaned_url);

CheckResult kdf_vector_check();
CheckResult code_roundtrip_check();
CheckResult worker_roundtrip_check(const SelfcheckArgs& args, const state::Settings& settings);
// The trip itself, once the server answers at the cleaned URL.
CheckResult worker_trip(const std::string& cleaned_url);

// Runs and prints the nine checks and the summary; gives the counters.
CheckCounters run_selfcheck_checks(const SelfcheckArgs& args, const state::Settings& settings);

}  // namespace carrivo::cli
