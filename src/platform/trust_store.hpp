// The current user's store of trusted root certificates, which the HTTPS client trusts on Windows.
// Only tests change it: a root of their own stands in for one the user or the organisation installed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace carrivo::platform {

// Adds the DER-encoded certificate to the current user's trusted roots. Nothing on success, else
// why not; where the TLS library reads the system's root bundle instead (here), the reason says so.
std::optional<std::string> add_user_root(std::span<const std::uint8_t> der);
// Removes it again; a certificate that is not there is no error.
std::optional<std::string> remove_user_root(std::span<const std::uint8_t> der);

}  // namespace carrivo::platform
