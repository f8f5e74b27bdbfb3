// Access to a path limited to the current user: icacls on Windows (inheritance removed, the user
// granted full control), owner-only modes elsewhere (0700 for a folder, 0600 for a file).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"

namespace carrivo::platform {

// The name the grants are made to: USERNAME on Windows. Here USERNAME too when it is set (so that a
// caller sees the same answer on both), else USER, else the account's name.
std::optional<std::string> current_user_name();

// `grant` is the icacls grant text ("user:F", "user:(OI)(CI)F"); a folder gets 0700 here, a file
// 0600. Nothing on success, else the message: "cannot run icacls: ...", "icacls failed: ...", or
// "cannot set permissions: ..." here.
std::optional<std::string> restrict_to_user(const std::filesystem::path& path, std::string_view grant, bool folder);

// Who may do what with a path, as text to compare: the access list in the system's own notation on
// Windows ("D:" and its entries), the permission bits in octal here ("0644").
IoResult<std::string> access_text(const std::filesystem::path& path);

}  // namespace carrivo::platform
