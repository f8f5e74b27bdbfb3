// The decoded argument records of the six subcommands, moved into the command that runs each, and
// the declarations of their arguments.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/grammar.hpp"
#include "core/restore/apply/apply.hpp"

namespace carrivo::cli {

// What to do with an existing item that differs from the one being restored: the apply's own values.
using carrivo::restore::apply::ConflictPolicy;

struct BackupArgs {
  std::vector<std::string> folders;
  std::optional<std::string> code;
  std::optional<std::string> url;
  bool yes = false;
  bool force = false;
  bool no_configs = false;
  bool history = false;
  std::vector<std::string> exclude;
  std::vector<std::string> include;
  std::vector<std::string> forget;
  bool reset_excluded = false;
};

struct RestoreArgs {
  std::string code;
  std::optional<std::string> target;
  bool yes = false;
  std::optional<std::string> url;
  bool verbose = false;
  std::optional<ConflictPolicy> on_conflict;
  std::vector<std::string> item_policy;
  bool allow_redirect = false;
  bool no_configs = false;
  bool no_history = false;
  bool no_extensions = false;
  bool no_repos = false;
};

struct ListArgs {
  std::optional<std::string> code;
  std::optional<std::string> url;
};

struct DeleteArgs {
  std::string code;
  bool yes = false;
  std::optional<std::string> url;
};

struct SelfcheckArgs {
  std::optional<std::string> url;
  bool offline = false;
};

struct DeriveArgs {
  std::string code;
};

// Adds the arguments of one subcommand, in table order.
void add_backup_args(CommandDef& cmd);
void add_restore_args(CommandDef& cmd);
void add_list_args(CommandDef& cmd);
void add_delete_args(CommandDef& cmd);
void add_selfcheck_args(CommandDef& cmd);
void add_derive_args(CommandDef& cmd);

// The root command with its six subcommands.
CliDef build_cli();

// The command-line names of the policies, in value order.
inline constexpr std::string_view kConflictPolicyNames[] = {"backup", "skip", "stop"};
// The policy a command-line value names: whole and with case ("Skip" and "skip " name none).
std::optional<ConflictPolicy> parse_conflict_policy(std::string_view value);
std::string_view conflict_policy_name(ConflictPolicy policy);

// Decoding guards: the parser already refuses what these report. The error is the usage message.
std::expected<BackupArgs, std::string> decode_backup_args(const Matches& m);
std::expected<RestoreArgs, std::string> decode_restore_args(const Matches& m);
std::expected<ListArgs, std::string> decode_list_args(const Matches& m);
std::expected<SelfcheckArgs, std::string> decode_selfcheck_args(const Matches& m);
std::expected<DeleteArgs, std::string> decode_delete_args(const Matches& m);
std::expected<DeriveArgs, std::string> decode_derive_args(const Matches& m);

}  // namespace carrivo::cli
