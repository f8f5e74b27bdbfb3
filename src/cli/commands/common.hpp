// What the local commands share: a code turned into keys, the server client, and the client's
// errors as a chain of causes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/client/client_error.hpp"
#include "core/client/server_client.hpp"
#include "core/error/error.hpp"
#include "core/kdf/kdf.hpp"
#include "core/text/text.hpp"

namespace carrivo::cli {

// Parses the code (an invalid one gives `invalid_prefix` and the code error's text, no cause) and
// derives its keys ("key derivation failed", caused by the derivation error). The typed text and
// the parsed code are wiped.
Result<kdf::Keys> keys_from_code_text(std::string& text, std::string_view invalid_prefix);

// From --url when given, else from the settings' server URL (CARRIVO_URL) or the built-in address;
// "cannot set up the server client" on failure.
Result<client::ServerClient> server_client_for(const std::optional<std::string>& url,
                                              const state::Settings& settings);

using text::format_mib;

}  // namespace carrivo::cli
