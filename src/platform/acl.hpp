// Access to a path limited to the current user: icacls on Windows (inheritance removed, the user
// granted full control), owner-only modes elsewhere (0700 for a folder, 0600 for a file).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace carrivo::platform {

// The name the grants are made to: USERNAME on Windows. Here USERNAME too when it is set (so that a
// caller sees the same answer on both), else USER, else the account's name.
std::optional<std::string> current_user_name();

// `grant` is the icacls grant text ("user:F", "user:(OI)(CI)F"); a folder gets 0700 here, a file
// 0600. Nothing on success, else the message: "cannot run icacls: ...", "icacls failed: ...", or
// "cannot set permissions: ..." here.
std::optional<std::string> restrict_to_user(const std::filesystem::path& path, std::string_view grant, bool folder);

}  // namespace carrivo::platform
