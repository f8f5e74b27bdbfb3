// The program's name and version as it writes them into backups and the user agent.
#pragma once

#include <string_view>

namespace carrivo {

inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kToolName = "carrivo 0.1.0";

}  // namespace carrivo
