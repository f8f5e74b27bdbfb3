/*
 * Turns a typed code into keys and sets up the server client, giving each failure a text that the
 * commands can return unchanged.
 */
#include "cli/commands/common.hpp"

#include <fmt/format.h>

#include "core/code/code.hpp"
#include "core/secret/secret.hpp"

namespace carrivo::cli {

Result<kdf::Keys> keys_from_code_text(std::string& text, std::string_view invalid_prefix) {
  auto code = code::parse_code(text);
  // Wiped before the result is checked, so the typed text does not outlive a failed parse either;
  // the parsed code is dropped the same way below.
  wipe_string(text);
  if (!code) return std::unexpected(Error::msg(std::string(invalid_prefix) + code.error().message()));
  auto keys = kdf::derive_keys(*code);
  code::drop_code(*code);
  if (!keys) return std::unexpected(Error::context("key derivation failed", keys.error()));
  return std::move(*keys);
}

Result<client::ServerClient> server_client_for(const std::optional<std::string>& url,
                                              const state::Settings& settings) {
  auto c = client::new_client(client::chosen_base_url(url, settings));
  if (!c) return std::unexpected(Error::context("cannot set up the server client", c.error()));
  return std::move(*c);
}

}  // namespace carrivo::cli
