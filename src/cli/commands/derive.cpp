/*
 * Parses a code, derives its keys and prints their lookup id, without setting up a server client.
 */
#include "cli/commands/commands.hpp"
#include "cli/output.hpp"
#include "core/code/code.hpp"
#include "core/kdf/kdf.hpp"

namespace carrivo::cli {

Status run_derive(DeriveArgs args, const state::Settings&) {
  auto code = code::parse_code(args.code);
  // Comes before the check so that an invalid code is wiped too.
  wipe_string(args.code);
  if (!code) return std::unexpected(Error::msg("invalid code: " + code.error().message()));
  auto keys = kdf::derive_keys(*code);
  code::drop_code(*code);
  if (!keys) return std::unexpected(Error::msg(keys.error().message()));
  print_line(keys->lookup_id);
  return {};
}

}  // namespace carrivo::cli
