#include "cli/entry.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "cli/args.hpp"
#include "cli/commands/commands.hpp"
#include "cli/expiry.hpp"
#include "cli/grammar.hpp"
#include "core/secret/secret.hpp"
#include "core/state/settings.hpp"
#include "core/text/text.hpp"
#include "platform/console.hpp"

namespace carrivo::cli {

namespace {

// Texts on standard error may hold what came from the server, a backup, the disk or the command
// line: no terminal control reaches the console. Line by line, so that the layout stays.
std::string displayable(std::string_view report) {
  std::string out;
  std::size_t start = 0;
  while (start < report.size()) {
    std::size_t nl = report.find('\n', start);
    if (nl == std::string_view::npos) nl = report.size();
    out += text::sanitize_for_terminal(report.substr(start, nl - start));
    if (nl < report.size()) out += '\n';
    start = nl + 1;
  }
  return out;
}

int print_exit(const ParseExit& e) {
  if (e.to_stdout) {
    platform::console::write_stdout(e.text);
  } else {
    platform::console::write_stderr(displayable(e.text));
  }
  return e.exit_code;
}

// A record that does not decode is a usage error, shown against a fresh definition.
template <class T>
std::expected<T, int> decoded(std::expected<T, std::string> r, const std::string& subcommand) {
  if (r) return std::move(*r);
  return std::unexpected(print_exit(usage_error(build_cli(), subcommand, r.error())));
}

// Every command but derive first shows the expiry notice. A command that succeeds ends with exit
// code 0 unless it chose its own.
// The parsed arguments may hold the code; once decoded, the command's record is their only copy
// (which the command wipes when it has read the code).
void wipe_matches(Matches& m) {
  for (auto& [id, values] : m.values) {
    for (std::string& v : values) wipe_string(v);
  }
}

template <class T, class Run>
std::expected<Result<int>, int> run(std::expected<T, std::string> r, Matches& m, const state::Settings& settings,
                                    Run run_command, bool notice = true) {
  const std::string subcommand = m.subcommand;
  wipe_matches(m);
  auto args = decoded(std::move(r), subcommand);
  if (!args) return std::unexpected(args.error());
  if (notice) show_expiry_notice(settings);
  auto outcome = run_command(std::move(*args), settings);
  if constexpr (std::is_same_v<decltype(outcome), Status>) {
    if (!outcome) return Result<int>(std::unexpected(std::move(outcome.error())));
    return Result<int>(0);
  } else {
    return outcome;
  }
}

std::expected<Result<int>, int> dispatch(Matches& m, const state::Settings& settings) {
  const std::string s = m.subcommand;
  if (s == "backup") return run(decode_backup_args(m), m, settings, run_backup);
  if (s == "restore") return run(decode_restore_args(m), m, settings, run_restore);
  if (s == "list") return run(decode_list_args(m), m, settings, run_list);
  if (s == "delete") return run(decode_delete_args(m), m, settings, run_delete);
  if (s == "selfcheck") return run(decode_selfcheck_args(m), m, settings, run_selfcheck);
  if (s == "derive") return run(decode_derive_args(m), m, settings, run_derive, false);
  if (s.empty())
    return std::unexpected(
        print_exit(usage_error(build_cli(), {}, "a subcommand is required but one was not provided")));
  return std::unexpected(
      print_exit(usage_error(build_cli(), {}, "the subcommand '" + s + "' wasn't recognized")));
}

}  // namespace

int program_entry(std::vector<std::string>& args) {
  const CliDef cli = build_cli();
  ParseOutcome parsed = parse_command_line(cli, args);
  for (std::string& a : args) wipe_string(a);
  if (auto* e = std::get_if<ParseExit>(&parsed)) return print_exit(*e);
  // The environment is read here, once; the commands and their units get what they need from it.
  const state::Settings settings = state::settings_from_env();
  auto result = dispatch(std::get<Matches>(parsed), settings);
  if (!result) return result.error();
  if (!*result) {
    platform::console::write_stderr("Error: " + displayable(result->error().report()));
    return 1;
  }
  return **result;
}

}  // namespace carrivo::cli
