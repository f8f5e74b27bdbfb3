// Remote URLs as they may be shown or stored: without a user's password, token or query.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace carrivo::git {

// The URL without credentials and cut before its first '?' or '#'. A plain user name stays in
// ssh-like URLs ("ssh://git@host/x", "git@host:x"); a text that looks like neither form stays whole.
std::string strip_url_credentials(std::string_view url);

// The text up to its first '?' or '#'.
std::string cut_url_query(std::string_view text);

std::optional<std::size_t> find_colon(std::string_view text);

}  // namespace carrivo::git
