// Environment variables, the process id and the system temp folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace carrivo::platform {

// The variable's value as UTF-8, or nothing when unset. An empty value is returned as "".
std::optional<std::string> get_env(std::string_view name);
// For tests and the program's own children.
void set_env(std::string_view name, std::string_view value);
void unset_env(std::string_view name);

std::uint32_t current_pid();

// The entries of a search-path value (PATH) by this system's rules: ';'-separated with double
// quotes around an entry removed on Windows, ':'-separated here. Empty entries are kept.
std::vector<std::string> split_search_path(std::string_view value);

// The system temp folder (GetTempPathW on Windows, $TMPDIR or /tmp here).
std::filesystem::path temp_dir();

// True when the Windows build runs under wine; tests skip there what wine cannot show.
bool running_under_wine();

}  // namespace carrivo::platform
