// The command line of carrivo: the definition of the root command and its six subcommands, the
// parser that checks arguments against it, and the generated help and usage texts.
//
// Hand-written rather than CLI11: CLI11 2.1.2 accepts a value on a flag ("--yes=true") even with
// flag overrides disabled, and here a flag takes no value; the grammar is small enough that a table
// and one loop state every rule exactly.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace carrivo::cli {

enum class ArgKind {
  Positional,          // required value without a name
  OptionalPositional,  // value without a name that may be left out
  RepeatedPositional,  // zero or more values without a name, in command-line order
  Option,              // --name VALUE or --name=VALUE, at most once
  RepeatedOption,      // --name VALUE, one value per occurrence, in command-line order
  Flag,                // --name (or -x), no value, at most once
};

// Choice: one of `possible_values`, whole and with case.
enum class ValueType { Text, Path, Choice };

struct ArgDef {
  std::string id;          // the field name of the decoded record
  std::string value_name;  // shown in help and usage (CODE, URL, ...)
  ArgKind kind = ArgKind::Flag;
  std::string long_name;  // without "--"; empty for positionals
  char short_name = 0;    // 0 when there is none
  ValueType type = ValueType::Text;
  std::string help;
  std::vector<std::string> possible_values;  // Choice only
};

struct CommandDef {
  std::string name;
  std::string about;
  std::string group;  // the argument group named after the record; allows every combination
  std::vector<ArgDef> args;
};

struct CliDef {
  std::string name;
  std::string version;
  std::string about;
  std::string group;  // "Cli": holds no argument
  std::vector<CommandDef> subcommands;
};

// The parsed values of the chosen subcommand, by argument id. A flag that was given holds one value
// "true"; arguments that were not given are absent.
struct Matches {
  std::string subcommand;
  std::map<std::string, std::vector<std::string>> values;

  bool has(const std::string& id) const { return values.contains(id); }
};

// The parser ends the run itself: requested help or version (standard output, exit code 0) or a
// usage error (standard error, exit code 2).
struct ParseExit {
  int exit_code = 0;
  std::string text;
  bool to_stdout = true;
};

using ParseOutcome = std::variant<Matches, ParseExit>;

// Parses the process arguments (the program path first) against the definition.
ParseOutcome parse_command_line(const CliDef& cli, const std::vector<std::string>& args);

// The help of the program (`subcommand` empty) or of one subcommand.
std::string help_text(const CliDef& cli, std::string_view subcommand = {});
// A usage error as the parser prints it: the message, the usage line and the hint to --help.
ParseExit usage_error(const CliDef& cli, std::string_view subcommand, std::string_view message);

// The ids of the arguments of one subcommand's group, in declaration order.
std::vector<std::string> collect_group_arg_ids(const CliDef& cli, std::string_view subcommand);

}  // namespace carrivo::cli
