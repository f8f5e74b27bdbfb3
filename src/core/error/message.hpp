// What every component error offers: its display text through message(). fmt shows such an error by
// that text, so that "{}" of an error is its message; this one formatter serves them all.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

namespace carrivo {

// An error of this system: message() gives its one-line text. The standard library's error codes
// also have a message() but have fmt formatters of their own.
template <class E>
concept HasMessage = requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
}
&&!std::is_same_v<E, std::error_code> && !std::is_same_v<E, std::error_condition>;

}  // namespace carrivo

template <class E>
requires carrivo::HasMessage<E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  auto format(const E& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(std::string(e.message()), ctx);
  }
};
