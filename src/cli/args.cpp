/*
 * Describes the command line as data and turns matched arguments into one struct per command.
 * build_cli runs the add_ functions, each of which fills a CommandDef with ArgDefs; a Matches,
 * which holds lists of texts under argument ids, is then read by the decode_ function of the same
 * command. The ids link the two halves: an id given in an add_ function must be the one its
 * decode_ function looks up, or the argument reads as absent.
 */
#include "cli/args.hpp"

#include <iterator>
#include <utility>

#include "core/text/text.hpp"
#include "core/version/version.hpp"

namespace carrivo::cli {

namespace {

constexpr std::string_view kUrlHelp = "Server base URL (default: CARRIVO_URL or the built-in one)";

// ArgDef is filled by position here and in option and flag below, so a new field in the middle of
// it would shift the values in all three. A positional has no long name, short letter or list of
// choices.
ArgDef positional(std::string id, ArgKind kind, ValueType type, std::string value_name, std::string help) {
  return ArgDef{std::move(id), std::move(value_name), kind, {}, 0, type, std::move(help), {}};
}

// The long name is the id with '-' for '_'.
std::string long_of(std::string_view id) {
  std::string s(id);
  for (char& c : s)
    if (c == '_') c = '-';
  return s;
}

// Both names are built before id is moved into the ArgDef, because a moved-from string no longer
// has a known content. Without a value_name the upper-cased id is used: "target" gives --target
// with the value name TARGET.
ArgDef option(std::string id, ArgKind kind, ValueType type, std::string help, std::string value_name = {}) {
  std::string vn = value_name.empty() ? text::ascii_uppercase(id) : std::move(value_name);
  std::string ln = long_of(id);
  return ArgDef{std::move(id), std::move(vn), kind, std::move(ln), 0, type, std::move(help), {}};
}

// A flag takes no value, so its value type is only a filler. A short_name of 0 stands for no short
// letter.
ArgDef flag(std::string id, std::string help, char short_name = 0) {
  std::string ln = long_of(id);
  return ArgDef{std::move(id),   {}, ArgKind::Flag, std::move(ln), short_name, ValueType::Text,
                std::move(help), {}};
}

std::string missing(std::string_view id) {
  return "the following required argument was not provided: " + std::string(id);
}

// The pointer leads into m, so it is valid only while m lives and keeps that entry. Null means the
// id is not in the map at all, which is what flag_value tests.
const std::vector<std::string>* values_of(const Matches& m, const std::string& id) {
  auto it = m.values.find(id);
  return it == m.values.end() ? nullptr : &it->second;
}

// Takes the first value when there are several. An id present with an empty list counts as absent
// here, though flag_value would call it set.
std::optional<std::string> one(const Matches& m, const std::string& id) {
  const auto* v = values_of(m, id);
  if (!v || v->empty()) return std::nullopt;
  return v->front();
}

std::vector<std::string> all(const Matches& m, const std::string& id) {
  const auto* v = values_of(m, id);
  return v ? *v : std::vector<std::string>{};
}

bool flag_value(const Matches& m, const std::string& id) { return values_of(m, id) != nullptr; }

std::expected<std::string, std::string> required(const Matches& m, const std::string& id) {
  auto v = one(m, id);
  if (!v) return std::unexpected(missing(id));
  return std::move(*v);
}

}  // namespace

void add_backup_args(CommandDef& cmd) {
  auto& a = cmd.args;
  // When no folder is matched, decode_backup_args yields an empty list rather than an error; the
  // help gives the meaning of that case.
  a.push_back(positional("folders", ArgKind::RepeatedPositional, ValueType::Path, "FOLDERS",
                         "Folders to back up (default: the folders remembered from the last backup)"));
  a.push_back(option("code", ArgKind::Option, ValueType::Text,
                     "Update the existing backup with this code, or resume an interrupted upload"));
  a.push_back(option("url", ArgKind::Option, ValueType::Text, std::string(kUrlHelp)));
  a.push_back(flag(
      "yes", "Do not ask for confirmation: also skips the review prompt (the list is still printed)", 'y'));
  a.push_back(flag("force",
                   "Update even if the new backup is empty, much smaller, or lacks an item the old one had"));
  a.push_back(
      flag("no_configs", "Do not add the automatically found configs (ssh, git, shell, editors, ...)"));
  a.push_back(
      flag("history",
           "Also back up Claude and Codex conversation history (large; chosen per run, not remembered)"));
  // exclude and include are collected under separate ids, so the order in which the two were mixed
  // on the command line is lost by the time they are decoded.
  a.push_back(option("exclude", ArgKind::RepeatedOption, ValueType::Text,
                     "Leave an item out of the backup: its key or number from the review list (repeatable). "
                     "Exclusions are remembered for later backups; undo with --include or --reset-excluded",
                     "KEY_OR_NUMBER"));
  a.push_back(option("include", ArgKind::RepeatedOption, ValueType::Text,
                     "Tick a remembered left-out item again, for this and later backups (repeatable)",
                     "KEY_OR_NUMBER"));
  a.push_back(option("forget", ArgKind::RepeatedOption, ValueType::Path,
                     "Forget a remembered folder and exit; cannot be combined with other options", "FOLDER"));
  a.push_back(flag("reset_excluded", "Forget the remembered left-out items before this backup"));
}

void add_restore_args(CommandDef& cmd) {
  auto& a = cmd.args;
  a.push_back(positional("code", ArgKind::Positional, ValueType::Text, "CODE",
                         "The carrivo code (dashes and lowercase are fine)"));
  a.push_back(option("target", ArgKind::Option, ValueType::Path,
                     "Folder to restore into (each backed-up folder goes under it; configs and history go to "
                     "their real locations on this PC instead, unless --no-configs/--no-history)"));
  a.push_back(flag("yes",
                   "Do not ask for confirmation (requires --target; with configs/history also needs "
                   "--allow-redirect, because those are written to their real locations, not under --target)",
                   'y'));
  a.push_back(option("url", ArgKind::Option, ValueType::Text, std::string(kUrlHelp)));
  a.push_back(flag("verbose", "Show every path in the preview instead of the first 40", 'v'));
  a.push_back(
      option("on_conflict", ArgKind::Option, ValueType::Choice,
             "What to do when a different file already exists (default: backup; asked once when unset)"));
  // back() must still be the on_conflict option, so nothing may be added between these two calls.
  // The choices come from the table that parse_conflict_policy searches, which keeps the offered
  // and the accepted names the same.
  a.back().possible_values.assign(std::begin(kConflictPolicyNames), std::end(kConflictPolicyNames));
  // Plain text, not a Choice, because the value joins a name and a policy. decode_restore_args
  // passes each one on whole, without splitting or checking it.
  a.push_back(option("item_policy", ArgKind::RepeatedOption, ValueType::Text,
                     "Per-item conflict policy, repeatable: --item-policy NAME=backup|skip|stop",
                     "NAME=POLICY"));
  a.push_back(
      flag("allow_redirect", "With --yes: allow configs/history to be written to their real locations"));
  a.push_back(flag("no_configs", "Do not restore configs/* to their real locations (they are skipped)"));
  a.push_back(flag("no_history", "Do not restore history/* to its real location (it is skipped)"));
  a.push_back(
      flag("no_extensions",
           "Do not reinstall the VS Code extensions from the saved list (the Zed list is still reported)"));
  a.push_back(
      flag("no_repos", "Do not rebuild the repositories (clone, bundle, files); they are listed as skipped"));
}

void add_list_args(CommandDef& cmd) {
  // The code is optional here, and decode_list_args accordingly reads it with one() instead of
  // required(). The kind and the decoder have to change together.
  cmd.args.push_back(positional("code", ArgKind::OptionalPositional, ValueType::Text, "CODE",
                                "Code of a backup to list (without it, the remembered folders are shown)"));
  cmd.args.push_back(option("url", ArgKind::Option, ValueType::Text, std::string(kUrlHelp)));
}

void add_delete_args(CommandDef& cmd) {
  auto& a = cmd.args;
  a.push_back(
      positional("code", ArgKind::Positional, ValueType::Text, "CODE", "Code of the backup to delete"));
  a.push_back(flag("yes", "Do not ask for confirmation", 'y'));
  a.push_back(option("url", ArgKind::Option, ValueType::Text, std::string(kUrlHelp)));
}

void add_selfcheck_args(CommandDef& cmd) {
  cmd.args.push_back(option("url", ArgKind::Option, ValueType::Text,
                            "Worker base URL (default: CARRIVO_URL, else the production URL)"));
  cmd.args.push_back(flag("offline", "Skip the check that talks to the Worker"));
}

void add_derive_args(CommandDef& cmd) {
  cmd.args.push_back(positional("code", ArgKind::Positional, ValueType::Text, "CODE", "The carrivo code"));
}

CliDef build_cli() {
  CliDef cli;
  cli.name = "carrivo";
  cli.version = std::string(kVersion);
  cli.about = "Encrypted environment backup and restore";
  cli.group = "Cli";
  // augment fills the arguments before the command is moved into the list, and the commands keep
  // the order of the calls below. The group text is the name of the struct that the command's
  // decoder returns.
  auto add = [&](std::string name, std::string about, std::string group, void (*augment)(CommandDef&)) {
    CommandDef cmd{std::move(name), std::move(about), std::move(group), {}};
    augment(cmd);
    cli.subcommands.push_back(std::move(cmd));
  };
  add("backup", "Back up folders and get a code", "BackupArgs", add_backup_args);
  add("restore", "Restore a backup from its code", "RestoreArgs", add_restore_args);
  add("list", "List discovered items, or the items in a backup", "ListArgs", add_list_args);
  add("delete", "Delete a backup", "DeleteArgs", add_delete_args);
  add("selfcheck", "Run the built-in correctness checks", "SelfcheckArgs", add_selfcheck_args);
  add("derive", "Print the lookup id derived from a code", "DeriveArgs", add_derive_args);
  return cli;
}

// The position in the table is the enum's value, so the table and the enum must keep the same
// order: a match at index 1 becomes the policy with value 1. The match is exact, including case,
// and any other text gives nothing.
std::optional<ConflictPolicy> parse_conflict_policy(std::string_view value) {
  for (std::size_t i = 0; i < std::size(kConflictPolicyNames); ++i)
    if (value == kConflictPolicyNames[i]) return static_cast<ConflictPolicy>(i);
  return std::nullopt;
}

// The policy indexes the table unchecked, so it must be a value that the table has a name for.
std::string_view conflict_policy_name(ConflictPolicy policy) {
  return kConflictPolicyNames[static_cast<std::size_t>(policy)];
}

// No backup argument is required, so this never returns an error; it only shares the return form
// of the other decoders.
std::expected<BackupArgs, std::string> decode_backup_args(const Matches& m) {
  BackupArgs a;
  a.folders = all(m, "folders");
  a.code = one(m, "code");
  a.url = one(m, "url");
  a.yes = flag_value(m, "yes");
  a.force = flag_value(m, "force");
  a.no_configs = flag_value(m, "no_configs");
  a.history = flag_value(m, "history");
  a.exclude = all(m, "exclude");
  a.include = all(m, "include");
  a.forget = all(m, "forget");
  a.reset_excluded = flag_value(m, "reset_excluded");
  return a;
}

// Only the code and the conflict policy can fail here. Relations between options that the help
// describes, such as --yes needing --target, are not tested: the values are copied as they came.
std::expected<RestoreArgs, std::string> decode_restore_args(const Matches& m) {
  RestoreArgs a;
  auto code = required(m, "code");
  if (!code) return std::unexpected(code.error());
  a.code = std::move(*code);
  a.target = one(m, "target");
  a.yes = flag_value(m, "yes");
  a.url = one(m, "url");
  a.verbose = flag_value(m, "verbose");
  // Without the option the field is left alone, not set to the default named in the help, so a
  // caller can still tell that nothing was chosen. A name outside the table fails the whole
  // decode.
  if (auto v = one(m, "on_conflict")) {
    a.on_conflict = parse_conflict_policy(*v);
    if (!a.on_conflict) return std::unexpected(missing("on_conflict"));
  }
  a.item_policy = all(m, "item_policy");
  a.allow_redirect = flag_value(m, "allow_redirect");
  a.no_configs = flag_value(m, "no_configs");
  a.no_history = flag_value(m, "no_history");
  a.no_extensions = flag_value(m, "no_extensions");
  a.no_repos = flag_value(m, "no_repos");
  return a;
}

std::expected<ListArgs, std::string> decode_list_args(const Matches& m) {
  // Filled by position: code first, then url, as the fields stand in ListArgs. Either may be
  // empty.
  return ListArgs{one(m, "code"), one(m, "url")};
}

std::expected<SelfcheckArgs, std::string> decode_selfcheck_args(const Matches& m) {
  return SelfcheckArgs{one(m, "url"), flag_value(m, "offline")};
}

std::expected<DeleteArgs, std::string> decode_delete_args(const Matches& m) {
  auto code = required(m, "code");
  if (!code) return std::unexpected(code.error());
  // Also filled by position. The code is moved out only after the check above, since reading an
  // expected that holds an error is undefined.
  return DeleteArgs{std::move(*code), flag_value(m, "yes"), one(m, "url")};
}

std::expected<DeriveArgs, std::string> decode_derive_args(const Matches& m) {
  auto code = required(m, "code");
  if (!code) return std::unexpected(code.error());
  return DeriveArgs{std::move(*code)};
}

}  // namespace carrivo::cli
