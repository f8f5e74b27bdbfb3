/*
 * Checks the tokens of a command line against a CliDef table and builds the help and usage texts
 * from that same table. parse_command_line judges the first token after the program path: help,
 * version and errors end there, "help" goes on to parse_help_subcommand, and a known name goes to
 * parse_subcommand, which gathers raw strings by argument id. The outcome is either Matches or a
 * ParseExit with finished text and exit code; nothing is printed here. No state outlives a call.
 */
#include "cli/grammar.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

namespace carrivo::cli {

namespace {

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// The pointer leads into `cli`, so it is good only while the caller's definition lives. Names must
// match whole: "back" does not find "backup".
const CommandDef* find_subcommand(const CliDef& cli, std::string_view name) {
  for (const auto& s : cli.subcommands)
    if (s.name == name) return &s;
  return nullptr;
}

bool is_positional(ArgKind k) {
  return k == ArgKind::Positional || k == ArgKind::OptionalPositional || k == ArgKind::RepeatedPositional;
}

// Callers test is_positional first, so the default case stands for RepeatedPositional alone. With
// the value name CODE the three forms are "<CODE>", "[CODE]" and "[CODE]...".
std::string positional_form(const ArgDef& a) {
  switch (a.kind) {
    case ArgKind::Positional:
      return "<" + a.value_name + ">";
    case ArgKind::OptionalPositional:
      return "[" + a.value_name + "]";
    default:
      return "[" + a.value_name + "]...";
  }
}

// "--url <URL>" or "--yes": how an argument is named in help and in messages.
std::string option_form(const ArgDef& a) {
  std::string s = "--" + a.long_name;
  if (a.kind != ArgKind::Flag) s += " <" + a.value_name + ">";
  return s;
}

// Positionals follow in table order, as in "carrivo delete [OPTIONS] <CODE>". An unknown name
// still gives a line, just without arguments.
std::string usage_line(const CliDef& cli, std::string_view subcommand) {
  if (subcommand.empty()) return cli.name + " <COMMAND>";
  if (subcommand == "help") return cli.name + " help [COMMAND]...";
  const CommandDef* cmd = find_subcommand(cli, subcommand);
  std::string s = cli.name + " " + std::string(subcommand);
  if (!cmd) return s;
  // Only named arguments from the table count; the -h that command_help adds to its list does not
  // bring in "[OPTIONS]".
  if (std::any_of(cmd->args.begin(), cmd->args.end(), [](const ArgDef& a) { return !is_positional(a.kind); }))
    s += " [OPTIONS]";
  for (const auto& a : cmd->args)
    if (is_positional(a.kind)) s += " " + positional_form(a);
  return s;
}

struct HelpRow {
  std::string left;
  std::string right;
};

// The widest left cell is found first, then each row is padded to it plus two blanks: beside
// "selfcheck" (9), "help" gets 5 + 2 blanks. Without rows not even the title is written.
void append_section(std::string& out, std::string_view title, const std::vector<HelpRow>& rows) {
  if (rows.empty()) return;
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.left.size());
  out += fmt::format("\n{}:\n", title);
  for (const auto& r : rows) {
    if (r.right.empty()) {
      out += fmt::format("  {}\n", r.left);
    } else {
      out += fmt::format("  {:<{}}  {}\n", r.left, width, r.right);
    }
  }
}

std::string possible_values(const ArgDef& a) {
  std::string s;
  for (const auto& n : a.possible_values) {
    if (!s.empty()) s += ", ";
    s += n;
  }
  return s;
}

std::string command_help(const CliDef& cli, const CommandDef& cmd) {
  std::string out = fmt::format("{}\n\nUsage: {}\n", cmd.about, usage_line(cli, cmd.name));
  std::vector<HelpRow> positionals;
  std::vector<HelpRow> options;
  for (const auto& a : cmd.args) {
    std::string help = a.help;
    if (a.type == ValueType::Choice) help += fmt::format(" [possible values: {}]", possible_values(a));
    if (is_positional(a.kind)) {
      positionals.push_back({positional_form(a), help});
    } else {
      // Four blanks take the place of "-y, ", so that the long names start in the same column with
      // or without a short one.
      std::string left = a.short_name ? fmt::format("-{}, ", a.short_name) : std::string("    ");
      options.push_back({left + option_form(a), help});
    }
  }
  // -h is not in the table, since parse_subcommand handles it by itself; its row has to be added
  // by hand.
  options.push_back({"-h, --help", "Print help"});
  append_section(out, "Arguments", positionals);
  append_section(out, "Options", options);
  return out;
}

std::string help_help(const CliDef& cli) {
  std::string out = fmt::format("{}\n\nUsage: {}\n", kHelpAbout, usage_line(cli, "help"));
  append_section(out, "Arguments", {{"[COMMAND]...", "Print help for the subcommand(s)"}});
  return out;
}

ParseExit show(std::string text) { return ParseExit{0, std::move(text), true}; }

// `i` is the index of the token after "help", 2 for "carrivo help delete". An unknown name is
// reported with the usage line of "help", a surplus token with that of the command it follows.
ParseOutcome parse_help_subcommand(const CliDef& cli, const std::vector<std::string>& args, std::size_t i) {
  if (i >= args.size()) return show(help_text(cli));
  const std::string& name = args[i];
  if (name == "help") {
    if (i + 1 < args.size())
      return usage_error(cli, "help", fmt::format("unrecognized subcommand '{}'", args[i + 1]));
    return show(help_help(cli));
  }
  const CommandDef* cmd = find_subcommand(cli, name);
  if (!cmd) return usage_error(cli, "help", fmt::format("unrecognized subcommand '{}'", name));
  // The subcommands have no subcommands of their own.
  if (i + 1 < args.size())
    return usage_error(cli, name, fmt::format("unrecognized subcommand '{}'", args[i + 1]));
  return show(command_help(cli, *cmd));
}

// The next token cannot be an option's value when it looks like an option itself.
bool looks_like_option(const std::string& tok) { return tok.size() > 1 && tok[0] == '-'; }

// One pass over the tokens: an option's value, a flag, `--` and a positional are told apart by what
// came before, so the pass keeps its state in one place.
ParseOutcome parse_subcommand(const CliDef& cli, const CommandDef& cmd, const std::vector<std::string>& args,
                              std::size_t i) {
  Matches m;
  m.subcommand = cmd.name;
  // Pointers into cmd.args, in the order in which bare tokens fill them.
  std::vector<const ArgDef*> positionals;
  for (const auto& a : cmd.args)
    if (is_positional(a.kind)) positionals.push_back(&a);
  std::size_t pos_index = 0;
  // Set by the first "--" and not reset, so a second "--" is an ordinary positional.
  bool only_positionals = false;
  // Holds argument ids, not spellings: "--yes -y" counts as the same flag given twice.
  std::set<std::string> seen;

  auto error = [&](std::string msg) -> ParseOutcome { return usage_error(cli, cmd.name, msg); };
  // Records a flag; a second occurrence is refused.
  auto take_flag = [&](const ArgDef& a, std::string_view shown) -> std::optional<ParseOutcome> {
    // `shown` is the spelling just used, so after "--yes -y" the message names '-y'. An empty
    // result tells the caller to go on.
    if (!seen.insert(a.id).second)
      return error(fmt::format("the argument '{}' cannot be used multiple times", shown));
    m.values[a.id].push_back("true");
    return std::nullopt;
  };

  for (; i < args.size(); ++i) {
    const std::string& tok = args[i];
    // Has to come before the prefix test below, which would read "--" as an option with an empty
    // name.
    if (!only_positionals && tok == "--") {
      only_positionals = true;
      continue;
    }
    if (!only_positionals && tok.starts_with("--")) {
      const std::size_t eq = tok.find('=');
      // For "--url=b" `eq` is 5, so 3 characters from index 2 give "url". Only the first '='
      // splits: "--item-policy=a=stop" keeps "a=stop" as its value.
      const std::string name = tok.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      // Kept apart from the value because an empty one counts as given: "--url=" sets an empty
      // string and "--yes=" is refused.
      const bool has_value = eq != std::string::npos;
      // Moved on, not copied: the value may be the code, and every copy of it is wiped.
      std::string inline_value = has_value ? tok.substr(eq + 1) : std::string();
      // Help ends the parse at once, so required arguments still absent are not reported; an error
      // in an earlier token comes first.
      if (name == "help") {
        if (has_value)
          return error(
              fmt::format("unexpected value '{}' for '--help' found; no more were expected", inline_value));
        return show(command_help(cli, cmd));
      }
      const ArgDef* def = nullptr;
      // Names match whole, without abbreviations. Positionals are left out because their empty
      // long_name would match a token such as "--=x".
      for (const auto& a : cmd.args)
        if (!is_positional(a.kind) && a.long_name == name) def = &a;
      if (!def) return error(fmt::format("unexpected argument '--{}' found", name));
      if (def->kind == ArgKind::Flag) {
        if (has_value)
          return error(fmt::format("unexpected value '{}' for '--{}' found; no more were expected",
                                   inline_value, def->long_name));
        if (auto e = take_flag(*def, "--" + def->long_name)) return std::move(*e);
        continue;
      }
      std::string value;
      if (has_value) {
        value = std::move(inline_value);
      } else if (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
        value = args[++i];
      } else {
        return error(fmt::format("a value is required for '{}' but none was supplied", option_form(*def)));
      }
      // A RepeatedOption skips this test, and its values pile up under one id in command-line
      // order.
      if (def->kind == ArgKind::Option && !seen.insert(def->id).second)
        return error(fmt::format("the argument '{}' cannot be used multiple times", option_form(*def)));
      if (def->type == ValueType::Choice &&
          std::ranges::find(def->possible_values, value) == def->possible_values.end())
        return error(fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", value,
                                 option_form(*def), possible_values(*def)));
      // Moved only now: the messages above still quote the value.
      m.values[def->id].push_back(std::move(value));
      continue;
    }
    // Tokens with two dashes are dealt with above, so what arrives here is one dash and at least
    // one letter.
    if (!only_positionals && looks_like_option(tok)) {
      // A cluster of short flags: -y, -yv.
      for (std::size_t k = 1; k < tok.size(); ++k) {
        const char c = tok[k];
        // Letters are read from the left: "-vh" records v and then shows help, while "-hv" shows
        // help without looking at v.
        if (c == 'h') return show(command_help(cli, cmd));
        const ArgDef* def = nullptr;
        // Only flags match, so no letter of a cluster takes a value.
        for (const auto& a : cmd.args)
          if (a.kind == ArgKind::Flag && a.short_name == c) def = &a;
        if (!def) return error(fmt::format("unexpected argument '-{}' found", tok.substr(k, 1)));
        if (auto e = take_flag(*def, fmt::format("-{}", c))) return std::move(*e);
      }
      continue;
    }
    if (pos_index >= positionals.size()) return error(fmt::format("unexpected argument '{}' found", tok));
    const ArgDef& def = *positionals[pos_index];
    m.values[def.id].push_back(tok);
    // A repeated positional keeps its place and takes every later bare token, so it must be
    // declared last; one after it would never be filled.
    if (def.kind != ArgKind::RepeatedPositional) ++pos_index;
  }

  // Judged after the last token, as a positional may follow the options. All absent ones are
  // gathered into one message, each on its own line.
  std::string absent;
  for (const ArgDef* p : positionals)
    if (p->kind == ArgKind::Positional && !m.has(p->id)) absent += "\n  " + positional_form(*p);
  if (!absent.empty()) return error("the following required arguments were not provided:" + absent);
  return m;
}

}  // namespace

// An unknown subcommand gives an empty list.
std::vector<std::string> collect_group_arg_ids(const CliDef& cli, std::string_view subcommand) {
  std::vector<std::string> ids;
  if (const CommandDef* cmd = find_subcommand(cli, subcommand))
    for (const auto& a : cmd->args) ids.push_back(a.id);
  return ids;
}

// A name that is not in the table falls back to the help of the whole program.
std::string help_text(const CliDef& cli, std::string_view subcommand) {
  if (!subcommand.empty()) {
    if (subcommand == "help") return help_help(cli);
    if (const CommandDef* cmd = find_subcommand(cli, subcommand)) return command_help(cli, *cmd);
  }
  std::string out = fmt::format("{}\n\nUsage: {}\n", cli.about, usage_line(cli, {}));
  std::vector<HelpRow> commands;
  for (const auto& s : cli.subcommands) commands.push_back({s.name, s.about});
  commands.push_back({"help", std::string(kHelpAbout)});
  append_section(out, "Commands", commands);
  append_section(out, "Options", {{"-h, --help", "Print help"}, {"-V, --version", "Print version"}});
  return out;
}

// The message may quote tokens as typed. print_exit cleans the text for the terminal, so it goes
// in unchanged here.
ParseExit usage_error(const CliDef& cli, std::string_view subcommand, std::string_view message) {
  return ParseExit{2,
                   fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message,
                               usage_line(cli, subcommand)),
                   false};
}

ParseOutcome parse_command_line(const CliDef& cli, const std::vector<std::string>& args) {
  // A start without any argument shows what the program can do, as an error.
  if (args.size() <= 1) return ParseExit{2, help_text(cli), false};
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& tok = args[i];
    // Tokens are compared whole at this level, so a cluster such as "-hV" is an unexpected
    // argument.
    if (tok == "-h" || tok == "--help") return show(help_text(cli));
    if (tok == "-V" || tok == "--version") return show(fmt::format("{} {}\n", cli.name, cli.version));
    if (looks_like_option(tok)) {
      // The message names the option without its value: "--url=x" is reported as '--url'. Without
      // an '=' the whole token stays.
      const std::size_t eq = tok.find('=');
      return usage_error(cli, {}, fmt::format("unexpected argument '{}' found", tok.substr(0, eq)));
    }
    if (tok == "help") return parse_help_subcommand(cli, args, i + 1);
    const CommandDef* cmd = find_subcommand(cli, tok);
    if (!cmd) return usage_error(cli, {}, fmt::format("unrecognized subcommand '{}'", tok));
    // Everything after the name belongs to the subcommand, which is why "delete C -V" is refused
    // instead of showing the version.
    return parse_subcommand(cli, *cmd, args, i + 1);
  }
  return usage_error(cli, {}, "a subcommand is required but one was not provided");
}

}  // namespace carrivo::cli
