// Arguments written for a person to paste into this system's shell, such as a command the program
// suggests after a step failed. The program itself never runs a shell.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace carrivo::platform::shell {

// POSIX sh: the whole argument in single quotes, a single quote in it written as '\''. Nothing
// inside is expanded, so every argument can be written.
std::string quote_posix(std::string_view arg);

// Windows: the argument in double quotes, which cmd.exe and PowerShell both take literally as
// long as it holds none of '"', '%', '!', '$', '`', PowerShell's typographic quotes or a control
// character; no escape means the same to both shells, so such an argument cannot be written.
std::optional<std::string> quote_windows(std::string_view arg);

// The form of this system's shell.
std::optional<std::string> quote(std::string_view arg);

}  // namespace carrivo::platform::shell
