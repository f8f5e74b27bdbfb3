// The notice that the stored backup was last used long ago and may soon expire on the server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/state/state.hpp"

namespace carrivo::state {

inline constexpr long long EXPIRY_WARN_DAYS = 150;
inline constexpr long long EXPIRY_DAYS = 180;

// The notice for this state at `now` (a time stamp text), or nothing.
std::optional<std::string> expiry_warning(const State& state, std::string_view now);
// Loads state.json and returns its notice at `now`; nothing on every failure.
std::optional<std::string> backup_expiry_notice(std::string_view now);

}  // namespace carrivo::state
