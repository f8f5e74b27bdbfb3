/*
 * Changes no root store: adding returns a fixed explanation, removing returns an empty optional,
 * and both ignore the bytes passed in.
 */
#include "platform/trust_store.hpp"

namespace carrivo::platform {

namespace {
constexpr const char* kNoUserStore =
    "the TLS library reads the system's root bundle, which a program of the user cannot add to";
}

std::optional<std::string> add_user_root(std::span<const std::uint8_t>) { return kNoUserStore; }

std::optional<std::string> remove_user_root(std::span<const std::uint8_t>) { return std::nullopt; }

}  // namespace carrivo::platform
