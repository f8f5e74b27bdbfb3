// Checks on the relative paths that a backup carries (item names, entry paths, file lists of a
// repository) before anything is created from them on this PC: the path must stay inside the
// folder it is joined to, and every name in it must be a plain Windows file name, whatever OS
// wrote the backup. Both answer the reason of the first rule that fails, or nothing.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace carrivo::paths {

using Reason = std::optional<std::string_view>;

// Empty, NUL, leading '/', empty / "." / ".." components.
Reason check_stored_path(std::string_view path);
// For a path that passed check_stored_path: control characters, backslashes, drive letters,
// characters Windows forbids, trailing '.' or space, reserved device names.
Reason check_windows_name(std::string_view path);

// A device stem such as CON, nul, COM1 or LPT followed by a superscript digit: what Windows opens
// as a device whatever folder it is in (compare after removing the extension and trailing spaces).
bool is_reserved_device_stem(std::string_view component);

// The components of a '/'-separated stored path, empty ones included ("a//b" gives a, "", b).
std::vector<std::string_view> split_stored_path(std::string_view path);

}  // namespace carrivo::paths
